/* Host stand-in: "user memory" is the test's memory; every copy may sleep
 * and can be made to fail (hostk_fail_copy_from_user/_to_user), get_user
 * and put_user included. */
#ifndef HOSTK_LINUX_UACCESS_H
#define HOSTK_LINUX_UACCESS_H
#include <errno.h>
#include <linux/types.h>
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);

#define get_user(x, ptr)							\
	({									\
		__typeof__(*(ptr)) __gu_v;					\
		unsigned long __gu_r = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)); \
		(x) = __gu_r ? (__typeof__(*(ptr)))0 : __gu_v;			\
		__gu_r ? -EFAULT : 0;						\
	})
#define put_user(x, ptr)							\
	({									\
		__typeof__(*(ptr)) __pu_v = (x);				\
		copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0;	\
	})
#endif
