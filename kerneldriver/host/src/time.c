/*
 * Time in the host kernel simulation: the virtual clock, jiffies, the wall
 * clock, timer_list and hrtimer, host-side actions (emulators answering at
 * a virtual instant), the delays, and the event loop that runs what is due
 * in order of expiry (ties: arming order), queued work after each event.
 */
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/time.h>
#include <linux/timer.h>

#include "hostk_core.h"

/* With HZ at 100 a tick lasts 10,000,000 ns; a divisor of 1000 keeps this division exact. */
#define NS_PER_TICK (1000000000ULL / HZ)
/* As a real kernel: jiffies start five minutes before a 32-bit wrap. */
#define HOSTK_INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

/* A one-shot callback on a list sorted by time. The node belongs to this code and is freed after
   it runs, when it is cancelled, or on reset. */
struct action {
	uint64_t when;
	unsigned long long seq;
	hostk_action_fn fn;
	void *ctx;
	struct action *next;
};

/* The two timer lists are unsorted and linked through the callers' own structures, so a listed
   timer must stay allocated; only the action nodes are allocated here. */
static struct {
	uint64_t now_ns;
	int64_t wall_base_us;
	unsigned long jiffies_start;
	unsigned long long seq;
	/* A depth, not a flag: a callback or work item that calls msleep() enters advance_to() again. */
	int in_run;

	struct timer_list *timers;
	struct hrtimer *hrtimers;
	struct hrtimer *running_hrtimer;
	struct action *actions;
} T;

/* Derived from T.now_ns, so whatever moves the clock must call update_jiffies() afterwards. */
volatile unsigned long jiffies;
unsigned int hostk_hz = 100;

/* One counter serves timers, hrtimers and actions, which makes arming order comparable across all
   three when they fall due at the same instant. */
unsigned long long hostk_next_seq(void)
{
	return ++T.seq;
}

int hostk_in_run(void)
{
	return T.in_run;
}

/* Inside a run the queued work is left to advance_to(), which drains it before it picks the next
   event. */
void hostk_run_work_outside_loop(void)
{
	if (!T.in_run)
		hostk_run_work();
}

/* ---- time ------------------------------------------------------------------ */

static void update_jiffies(void)
{
	/* Rounds down to whole ticks: 25 ms at 100 Hz is 2 ticks past the start value. */
	jiffies = T.jiffies_start + (unsigned long)(T.now_ns / NS_PER_TICK);
}

uint64_t hostk_now_ns(void)
{
	return T.now_ns;
}

unsigned long hostk_jiffies(void)
{
	return jiffies;
}

void hostk_set_wallclock(int64_t sec, long usec)
{
	/* Elapsed virtual time is taken off, so the clock reads the given time now and runs on from
	   there. Setting 100 s at virtual second 5 stores 95,000,000 us. */
	T.wall_base_us = sec * 1000000LL + usec - (int64_t)(T.now_ns / 1000);
}

void hostk_set_hz(unsigned int hz)
{
	/* Armed timers already hold a due time computed with the old tick length, and one can be armed
	   at time zero, hence the check of the list as well as the clock. */
	if (hz == 0 || 1000 % hz != 0 || T.now_ns != 0 || T.timers) {
		hostk_report_violation("hostk_set_hz(%u): needs a divisor of 1000, before time runs", hz);
		return;
	}
	hostk_hz = hz;
	T.jiffies_start = HOSTK_INITIAL_JIFFIES;
	update_jiffies();
}

void do_gettimeofday(struct timeval *tv)
{
	int64_t us = T.wall_base_us + (int64_t)(T.now_ns / 1000);

	tv->tv_sec = (time_t)(us / 1000000);
	tv->tv_usec = (suseconds_t)(us % 1000000);
}

ktime_t ktime_get(void)
{
	return (ktime_t)T.now_ns;
}


/* ---- timers ---------------------------------------------------------------- */

static int timer_listed(const struct timer_list *timer)
{
	const struct timer_list *t;

	/* Searches by address and reads nothing from the timer itself, because init_timer() may be
	   handed memory that was never initialised. */
	for (t = T.timers; t; t = t->hostk_next)
		if (t == timer)
			return 1;
	return 0;
}

static void timer_unlink(struct timer_list *timer);

void init_timer(struct timer_list *timer)
{
	/* Re-initialising a pending timer corrupts a real kernel's timer wheel. */
	if (timer_listed(timer)) {
		hostk_report_violation("init_timer on a pending timer");
		timer_unlink(timer);
	}
	/* The function and data fields are left as they are; only the queueing state and the expiry
	   are cleared. */
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
	timer->expires = 0;
}

static void timer_unlink(struct timer_list *timer)
{
	struct timer_list **pp;

	for (pp = &T.timers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == timer) {
			*pp = timer->hostk_next;
			break;
		}
	}
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
}

/* Arms or re-arms the timer and returns 1 if it was already pending, else 0. The due time is fixed
   here in nanoseconds, and writing to expires later does not move it. */
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	int was = timer->hostk_pending;
	long rel;
	unsigned long tick_now = jiffies - T.jiffies_start;

	if (!timer->function)
		hostk_report_violation("mod_timer on a timer without a function");
	if (was)
		timer_unlink(timer);
	timer->expires = expires;
	/* An expiry already reached fires at the next tick. */
	rel = (long)(expires - jiffies);
	/* The signed difference stays right when jiffies wraps. An expiry 10 ticks in the past gives
	   -10 and is raised to 1. */
	if (rel < 1)
		rel = 1;
	/* Due times lie on tick boundaries: at 25 ms and 100 Hz, an expiry 5 jiffies ahead is tick 2 +
	   5, so 70 ms. */
	timer->hostk_due_ns = (uint64_t)(tick_now + (unsigned long)rel) * NS_PER_TICK;
	/* Re-arming draws a new number, so the timer goes behind others due at the same instant. */
	timer->hostk_seq = hostk_next_seq();
	timer->hostk_pending = 1;
	timer->hostk_next = T.timers;
	T.timers = timer;
	return was;
}

void add_timer(struct timer_list *timer)
{
	if (timer->hostk_pending)
		hostk_report_violation("add_timer on a pending timer");
	mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
	int was = timer->hostk_pending;

	if (was)
		timer_unlink(timer);
	return was;
}

int del_timer_sync(struct timer_list *timer)
{
	if (hostk_cpu.ctx == CTX_HARDIRQ)
		hostk_report_violation("del_timer_sync from hard irq context");
	return del_timer(timer);
}

static void hrtimer_unlink(struct hrtimer *timer);

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	struct hrtimer *h;

	/* The search must come before the memset, which would wipe the link of a queued timer and cut
	   off the rest of the list. */
	for (h = T.hrtimers; h; h = h->hostk_next) {
		if (h == timer) {
			hostk_report_violation("hrtimer_init on a queued hrtimer");
			hrtimer_unlink(timer);
			break;
		}
	}
	/* This clears the callback too, so function has to be set after hrtimer_init(). */
	memset(timer, 0, sizeof(*timer));
	timer->hostk_inited = 1;
	timer->hostk_clock = clock_id;
	timer->hostk_mode = mode;
	if (clock_id != CLOCK_MONOTONIC && clock_id != CLOCK_REALTIME)
		hostk_report_violation("hrtimer_init with clock %d", clock_id);
}

static void hrtimer_unlink(struct hrtimer *timer)
{
	struct hrtimer **pp;

	for (pp = &T.hrtimers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == timer) {
			*pp = timer->hostk_next;
			break;
		}
	}
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
}

/* Queues the timer at its expiry; the callback runs that plus the
 * latency drawn now (an expiry in the past fires at once). */
static void hrtimer_link(struct hrtimer *timer)
{
	uint64_t due = timer->expires < (ktime_t)T.now_ns ? T.now_ns : (uint64_t)timer->expires;

	/* Latency goes into hostk_fire_ns only. The expires field keeps the nominal time, so a
	   periodic timer moved on by hrtimer_forward() does not accumulate it. */
	timer->hostk_fire_ns = due + hostk_latency_draw(HOSTK_LATENCY_HRTIMER, 0, due);
	timer->hostk_seq = hostk_next_seq();
	timer->hostk_pending = 1;
	timer->hostk_next = T.hrtimers;
	T.hrtimers = timer;
}

void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	if (!timer->hostk_inited || !timer->function) {
		hostk_report_violation("hrtimer_start on a timer without hrtimer_init or function");
		return;
	}
	if (timer->hostk_pending)
		hrtimer_unlink(timer);
	/* The mode given here decides how tim is read, not the one passed to hrtimer_init(). */
	timer->expires = mode == HRTIMER_MODE_REL ? (ktime_t)T.now_ns + tim : tim;
	hrtimer_link(timer);
}

/* Returns 1 if the timer was queued, else 0. Inside its own callback that is 0 unless it was
   started again, since fire_hrtimer() unlinks it first. */
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	int was = timer->hostk_pending;

	if (was)
		hrtimer_unlink(timer);
	return was;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	/* A real kernel waits for a running callback; from inside it, that
	 * wait never ends. */
	if (timer == T.running_hrtimer)
		hostk_report_violation("hrtimer_cancel from the timer's own callback");
	if (!timer->hostk_inited)
		hostk_report_violation("hrtimer_cancel on a timer without hrtimer_init");
	return hrtimer_try_to_cancel(timer);
}

/* Moves the expiry on by whole intervals and returns how many. With expiry 100, now 350 and
   interval 100, n is 2 and the expiry 300; that is not past 350, so it becomes 400 and 3 is
   returned. */
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 n;
	ktime_t delta;

	if (timer->hostk_pending) {
		hostk_report_violation("hrtimer_forward on a queued hrtimer");
		return 0;
	}
	delta = now - timer->expires;
	if (delta < 0)
		return 0;
	if (interval <= 0) {
		hostk_report_violation("hrtimer_forward with interval %lld", (long long)interval);
		return 0;
	}
	/* As the kernel: skip the missed periods at once, then one more, so
	 * the new expiry lies strictly past now. */
	n = (u64)(delta / interval);
	timer->expires += (ktime_t)n * interval;
	if (timer->expires <= now) {
		timer->expires += interval;
		n++;
	}
	return n;
}

u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, (ktime_t)T.now_ns, interval);
}


/* ---- host actions ------------------------------------------------------------ */

void hostk_at(uint64_t when_ns, hostk_action_fn fn, void *ctx)
{
	struct action *a = calloc(1, sizeof(*a)), **pp;

	if (!a)
		abort();
	/* An instant already past is raised to now, which keeps the list in order and lets the action
	   run on the next pass. */
	a->when = when_ns < T.now_ns ? T.now_ns : when_ns;
	a->seq = hostk_next_seq();
	a->fn = fn;
	a->ctx = ctx;
	/* Kept sorted by (when, seq). */
	for (pp = &T.actions; *pp && ((*pp)->when <= a->when); pp = &(*pp)->next)
		;
	/* The search stepped over equal times, so an action armed later goes behind earlier ones for
	   the same instant. */
	a->next = *pp;
	*pp = a;
}

void hostk_cancel_actions(void *ctx)
{
	/* Matches on ctx alone, so every pending action with that pointer goes, whatever its function. */
	struct action **pp = &T.actions;

	while (*pp) {
		if ((*pp)->ctx == ctx) {
			struct action *a = *pp;

			*pp = a->next;
			free(a);
		} else {
			pp = &(*pp)->next;
		}
	}
}


/* ---- the event loop ---------------------------------------------------------- */

enum next_kind { NEXT_NONE, NEXT_TIMER, NEXT_HRTIMER, NEXT_ACTION };

/* Finds the earliest event due by limit, lower sequence number first on a tie, and moves the clock
   to it. The event stays linked; the fire functions take it off. */
static enum next_kind next_event(uint64_t limit, void **what)
{
	enum next_kind kind = NEXT_NONE;
	uint64_t best_when = 0;
	unsigned long long best_seq = 0;
	struct timer_list *t;
	struct hrtimer *h;

#define CONSIDER(when, seq, k, p)							\
	do {										\
		if ((when) <= limit && (kind == NEXT_NONE || (when) < best_when ||	\
		    ((when) == best_when && (seq) < best_seq))) {			\
			kind = (k);							\
			best_when = (when);						\
			best_seq = (seq);						\
			*what = (p);							\
		}									\
	} while (0)

	for (t = T.timers; t; t = t->hostk_next)
		CONSIDER(t->hostk_due_ns, t->hostk_seq, NEXT_TIMER, t);
	for (h = T.hrtimers; h; h = h->hostk_next)
		CONSIDER(h->hostk_fire_ns, h->hostk_seq, NEXT_HRTIMER, h);
	/* The list is sorted, so its head is the only candidate. */
	if (T.actions)
		CONSIDER(T.actions->when, T.actions->seq, NEXT_ACTION, T.actions);
#undef CONSIDER
	/* An event can be overdue when udelay() in a callback has moved the clock past it. It then
	   fires late, and time never steps back. */
	if (kind != NEXT_NONE && best_when > T.now_ns) {
		T.now_ns = best_when;
		update_jiffies();
	}
	return kind;
}

static void fire_timer(struct timer_list *t)
{
	struct hostk_ctx_save cs;

	/* Unlinked before the call so that the function can arm the timer again or free it; t is not
	   touched afterwards. */
	timer_unlink(t);
	cs = hostk_ctx_enter(CTX_SOFTIRQ, 0);
	t->function(t->data);
	hostk_ctx_leave(cs, 0, "timer function");
}

static void fire_hrtimer(struct hrtimer *h)
{
	struct hostk_ctx_save cs;
	enum hrtimer_restart r;

	hrtimer_unlink(h);
	cs = hostk_ctx_enter(CTX_HARDIRQ, 1);
	T.running_hrtimer = h;
	r = h->function(h);
	T.running_hrtimer = NULL;
	hostk_ctx_leave(cs, 1, "hrtimer function");
	/* A callback that called hrtimer_start() itself is already queued and must not be linked
	   twice. The timer is read here after the callback, so the callback must not free it. */
	if (r == HRTIMER_RESTART && !h->hostk_pending)
		hrtimer_link(h);
}

static void fire_action(struct action *a)
{
	/* Taken off the list first, so a callback that cancels its own ctx cannot free this node
	   before the free below. */
	T.actions = a->next;
	a->fn(a->ctx);
	free(a);
}

static void advance_to(uint64_t target)
{
	void *what = NULL;
	enum next_kind k;

	T.in_run++;
	for (;;) {
		/* Work runs before the next event is chosen because it may arm something that is due
		   sooner. */
		hostk_run_work();
		k = next_event(target, &what);
		if (k == NEXT_NONE)
			break;
		if (k == NEXT_TIMER)
			fire_timer(what);
		else if (k == NEXT_HRTIMER)
			fire_hrtimer(what);
		else
			fire_action(what);
	}
	/* A delay inside a callback may already have carried the clock beyond target. */
	if (target > T.now_ns)
		T.now_ns = target;
	update_jiffies();
	hostk_run_work();
	T.in_run--;
}

void hostk_advance_ns(uint64_t delta_ns)
{
	advance_to(T.now_ns + delta_ns);
}

void hostk_advance_ms(uint64_t delta_ms)
{
	advance_to(T.now_ns + delta_ms * 1000000ULL);
}

/* A busy wait: the clock moves but no event runs, so whatever falls due meanwhile waits for the
   event loop. */
void udelay(unsigned long us)
{
	T.now_ns += (uint64_t)us * 1000ULL;
	update_jiffies();
}

void mdelay(unsigned long ms)
{
	udelay(ms * 1000UL);
}

void msleep(unsigned int ms)
{
	hostk_check_may_sleep("msleep()");
	/* While this caller sleeps, timers fire and other work runs. */
	advance_to(T.now_ns + (uint64_t)ms * 1000000ULL);
}


void hostk_time_check_free(const char *p, size_t n)
{
	struct timer_list *t;
	struct hrtimer *h;

	for (t = T.timers; t; t = t->hostk_next)
		if ((const char *)t >= p && (const char *)t < p + n)
			hostk_report_violation("kfree of memory holding a pending timer");
	for (h = T.hrtimers; h; h = h->hostk_next)
		if ((const char *)h >= p && (const char *)h < p + n)
			hostk_report_violation("kfree of memory holding a pending hrtimer");
}

/* Only actions are freed. Timers belong to their callers, so their lists are just dropped. */
void hostk_time_reset(void)
{
	struct action *a, *an;

	for (a = T.actions; a; a = an) {
		an = a->next;
		free(a);
	}
	memset(&T, 0, sizeof(T));
	hostk_hz = 100;
	T.jiffies_start = HOSTK_INITIAL_JIFFIES;
	/* Any fixed wall time works; this one is a Tuesday in 2026. */
	T.wall_base_us = 1766000000LL * 1000000LL;
	update_jiffies();
}
