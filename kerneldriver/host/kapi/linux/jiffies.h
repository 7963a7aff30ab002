/* Host stand-in: jiffies advance with the simulation's virtual time. */
#ifndef HOSTK_LINUX_JIFFIES_H
#define HOSTK_LINUX_JIFFIES_H
#include <linux/types.h>

#define HZ 100
extern volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}
static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return (unsigned int)(j * (1000 / HZ));
}
#endif
