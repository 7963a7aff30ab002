/*
 * Copies between user and kernel space: user pointers are plain pointers
 * here; NULL and injected failures stand for a fault on the user page.
 */
#include <errno.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/uaccess.h>

#include "hostk_core.h"

/* fail_from_user is shared by copy_from_user() and strncpy_from_user(), so calls to either draw on
   the same injected failures. */
static struct hostk_injector fail_from_user, fail_to_user;

void hostk_fail_copy_from_user(int skip, int count)
{
	hostk_inject_set(&fail_from_user, skip, count);
}

void hostk_fail_copy_to_user(int skip, int count)
{
	hostk_inject_set(&fail_to_user, skip, count);
}

/* Returns the number of bytes not copied: 0 on success, or all of n on a fault, with the
   destination untouched. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	hostk_check_may_sleep("copy_from_user()");
	if (!from || hostk_inject(&fail_from_user))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	hostk_check_may_sleep("copy_to_user()");
	if (!to || hostk_inject(&fail_to_user))
		return n;
	memcpy(to, from, n);
	return 0;
}

/* Returns the length without the terminator. For "abc" a count of 8 gives 3 and a terminated copy;
   a count of 3 also gives 3, but dst then has no terminator. */
long strncpy_from_user(char *dst, const char __user *src, long count)
{
	long i;

	hostk_check_may_sleep("strncpy_from_user()");
	if (!src || hostk_inject(&fail_from_user))
		return -EFAULT;
	for (i = 0; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}

void hostk_uaccess_reset(void)
{
	memset(&fail_from_user, 0, sizeof(fail_from_user));
	memset(&fail_to_user, 0, sizeof(fail_to_user));
}
