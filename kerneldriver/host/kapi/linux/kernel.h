/*
 * Host stand-in for <linux/kernel.h>: the helpers the drivers use, and
 * printk, which the simulation records like any other log line.
 */
#ifndef HOSTK_LINUX_KERNEL_H
#define HOSTK_LINUX_KERNEL_H

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <linux/types.h>
#include <linux/compiler.h>

/* Needs a real array; a pointer would give the pointer's size divided by the element size. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Steps back from a member's address to the structure around it. ptr must point at that very
   member, since the cast hides a mismatch. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
/* The chosen argument is evaluated twice, so it must have no side effects. */
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
/* The upper bound is applied last, so hi wins if lo is greater than hi. */
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, (v), (lo)), (hi))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define BITS_PER_LONG ((int)(sizeof(long) * 8))
/* Rounds up: with 64-bit longs, 65 bits need (65 + 63) / 64 = 2 longs. */
#define BITS_TO_LONGS(n) DIV_ROUND_UP((n), BITS_PER_LONG)
#define BUILD_BUG_ON(c) _Static_assert(!(c), #c)

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

int printk(const char *fmt, ...) __printf(1, 2);
/* The level is joined to fmt as an adjacent literal, so fmt must be a string literal. */
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)

/* Reported by the simulation as a fault of the code under test. */
void hostk_report_violation(const char *fmt, ...) __printf(1, 2);
/* Execution continues after the report, so the code that follows still runs with the condition
   true. */
#define BUG_ON(c) do { if (c) hostk_report_violation("BUG_ON(%s) at %s:%d", #c, __FILE__, __LINE__); } while (0)
#define WARN_ON(c) ({ int __w = !!(c); if (__w) hostk_report_violation("WARN_ON(%s) at %s:%d", #c, __FILE__, __LINE__); __w; })

void might_sleep(void);

static inline u32 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = (u32)(dividend % divisor);
	/* Only the low 32 bits of the quotient are kept, so it must be below 2^32; divisor must not be
	   0. */
	return (u32)(dividend / divisor);
}

#endif
