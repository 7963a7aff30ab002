/*
 * Time is a signed 64-bit count of nanoseconds, so conversions, sums and differences are plain
 * integer arithmetic.
 */
#ifndef HOSTK_LINUX_KTIME_H
#define HOSTK_LINUX_KTIME_H
#include <linux/types.h>
typedef s64 ktime_t;
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	return secs * NSEC_PER_SEC + (s64)nsecs;
}
static inline s64 ktime_to_ns(ktime_t kt)
{
	return kt;
}
static inline s64 ktime_to_us(ktime_t kt)
{
	/* Division truncates toward zero: 1999 ns gives 1 us, -1999 ns gives -1 us. */
	return kt / NSEC_PER_USEC;
}
static inline ktime_t ns_to_ktime(u64 ns)
{
	return (ktime_t)ns;
}
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns)
{
	return kt + (s64)ns;
}
static inline ktime_t ktime_sub(ktime_t a, ktime_t b)
{
	return a - b;
}
ktime_t ktime_get(void);
#endif
