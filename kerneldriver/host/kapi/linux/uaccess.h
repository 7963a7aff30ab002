/* Host stand-in: "user memory" is the test's memory; every copy may sleep
 * and can be made to fail (hostk_fail_copy_from_user/_to_user). */
#ifndef HOSTK_LINUX_UACCESS_H
#define HOSTK_LINUX_UACCESS_H
#include <linux/types.h>
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
#endif
