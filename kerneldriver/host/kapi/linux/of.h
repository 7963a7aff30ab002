#ifndef HOSTK_LINUX_OF_H
#define HOSTK_LINUX_OF_H
/* Answers for the board the test chose (hostk_set_board). */
int of_machine_is_compatible(const char *compat);
#endif
