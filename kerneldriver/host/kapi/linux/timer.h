/*
 * Host stand-in for the 3.16 kernel timer API (function + unsigned long
 * data). Due timers run from hostk_advance_*() in softirq context, ordered
 * by expiry and then by the order in which they were armed.
 */
#ifndef HOSTK_LINUX_TIMER_H
#define HOSTK_LINUX_TIMER_H
#include <linux/types.h>
#include <linux/jiffies.h>

struct timer_list {
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	/* simulation bookkeeping */
	int hostk_pending;
	unsigned long long hostk_due_ns;
	unsigned long long hostk_seq;
	struct timer_list *hostk_next;
};

void init_timer(struct timer_list *timer);
static inline void setup_timer(struct timer_list *timer, void (*fn)(unsigned long),
			       unsigned long data)
{
	init_timer(timer);
	timer->function = fn;
	timer->data = data;
}
int mod_timer(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
static inline int timer_pending(const struct timer_list *timer)
{
	return timer->hostk_pending;
}
#endif
