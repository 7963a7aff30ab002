#ifndef HOSTK_LINUX_TIME_H
#define HOSTK_LINUX_TIME_H
#include <linux/types.h>
#include <sys/time.h>
/* Wall clock: the test's base time plus virtual time. */
void do_gettimeofday(struct timeval *tv);
#endif
