/* Host stand-in: jiffies advance with the simulation's virtual time. */
#ifndef HOSTK_LINUX_JIFFIES_H
#define HOSTK_LINUX_JIFFIES_H
#include <linux/types.h>

/*
 * HZ is a build constant in a real kernel and differs between them (100 on
 * the boards, 250 on a distribution kernel, 1000 elsewhere). Here it is a
 * variable a test sets before loading a driver (hostk_set_hz), so one build
 * runs the drivers at every HZ.
 */
extern unsigned int hostk_hz;
#define HZ hostk_hz
extern volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
/* Rounded up, as the kernel's: a timeout never ends early. */
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return (unsigned long)(((unsigned long long)m * HZ + 999) / 1000);
}
static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return (unsigned int)((unsigned long long)j * 1000 / HZ);
}
#endif
