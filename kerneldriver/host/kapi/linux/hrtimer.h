/*
 * Host stand-in for high-resolution timers: nanosecond expiry on the same
 * virtual clock as the kernel timers, callbacks in hard-irq context. The
 * simulation may run a callback later than its expiry (hostk_set_latency),
 * as a loaded kernel does; the expiry itself stays where it was set, so
 * forwarding keeps the schedule.
 */
#ifndef HOSTK_LINUX_HRTIMER_H
#define HOSTK_LINUX_HRTIMER_H
#include <linux/types.h>
#include <linux/ktime.h>

enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };
enum hrtimer_mode { HRTIMER_MODE_ABS = 0, HRTIMER_MODE_REL = 1 };
#include <time.h>

struct hrtimer {
	enum hrtimer_restart (*function)(struct hrtimer *);
	ktime_t expires;
	/* simulation bookkeeping */
	int hostk_inited;
	int hostk_clock;
	enum hrtimer_mode hostk_mode;
	int hostk_pending;
	unsigned long long hostk_fire_ns;	/* expiry plus injected latency */
	unsigned long long hostk_seq;
	struct hrtimer *hostk_next;
};

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
int hrtimer_cancel(struct hrtimer *timer);
int hrtimer_try_to_cancel(struct hrtimer *timer);
/* Moves the expiry on from where it was, in steps of interval, until it
 * lies past now; returns the number of steps. Only for a timer that is
 * not queued (from its callback, or stopped). */
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval);
static inline int hrtimer_active(const struct hrtimer *timer)
{
	return timer->hostk_pending;
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer)
{
	return timer->expires;
}
#endif
