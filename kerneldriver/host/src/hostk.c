/*
 * The host kernel simulation behind kapi/linux/ and hostk.h.
 *
 * One thread, one virtual clock. "Contexts" are modelled so the checks a
 * real kernel makes with lockdep and might_sleep() can be made here too:
 * timer callbacks run as softirq, serio bytes and hrtimers as hard irq,
 * work items and test calls as process context; local_irq_save() and
 * preempt_disable() nest as depths. What a real kernel would punish with a
 * hang or a splat is recorded as a violation for the test to assert on.
 */
#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/firmware.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/hrtimer.h>
#include <linux/input.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/of.h>
#include <linux/preempt.h>
#include <linux/seq_file.h>
#include <linux/serio.h>
#include <linux/slab.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "kestlog_kernel.h"
#include "kest_utils.h"
#include "hostk.h"

/* Simulates the kernel services a driver calls, on one static state S and the virtual clock
   S.now_ns. Advancing or sleeping enters advance_to, which drains queued work, lets next_event
   pick the earliest timer, hrtimer or host action, moves the clock there and runs it. Driver
   callbacks run between saved and restored contexts, so check_may_sleep can judge their calls and
   leaked depths show. The serio, input, node, log and GPIO parts keep what the driver did for a
   test to query. hostk_reset supplies the starting values, so it comes first. */
#define NS_PER_TICK (1000000000ULL / HZ)
/* As a real kernel: jiffies start five minutes before a 32-bit wrap. */
#define HOSTK_INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

enum hostk_ctx { CTX_PROCESS, CTX_SOFTIRQ, CTX_HARDIRQ };

/* The first skip calls pass, then count calls fail. With skip 2 and count 1 only the third call
   fails. A negative count is not used up, so it fails until set again. */
struct injector {
	int skip;
	int count;
};

/* Whether this call is one of the injected failures. */
static int inject(struct injector *in)
{
	if (in->count == 0)
		return 0;
	if (in->skip > 0) {
		in->skip--;
		return 0;
	}
	if (in->count > 0)
		in->count--;
	return 1;
}

static void inject_set(struct injector *in, int skip, int count)
{
	in->skip = skip;
	in->count = count;
}

/* A host callback due at a virtual time. Actions are identified by ctx when they are cancelled. */
struct action {
	uint64_t when;
	unsigned long long seq;
	hostk_action_fn fn;
	void *ctx;
	struct action *next;
};

struct gpio_change {
	uint64_t time_ns;
	int level;
};

/* One GPIO line as seen from both sides: out_level is what the driver drives, in_level what the
   test drives, and is_output selects which is read. */
struct gpio_line {
	int requested;
	char label[32];
	int is_output;
	int out_level;
	int in_level;
	struct gpio_change *changes;
	size_t nchanges;
	hostk_gpio_watch_fn watch;
	void *watch_ctx;
	irq_handler_t handler;
	void *dev_id;
	unsigned long irqflags;
	int irq_disabled;
	size_t nirqs;
};

#define HOSTK_IRQ_BASE 1000

/* Serves both device nodes and proc entries; is_proc keeps the two name spaces apart, so the same
   group and name may exist once in each. */
struct devnode_entry {
	char group[32];
	char name[64];
	const struct file_operations *fops;
	void *data;
	int is_proc;
	struct devnode_entry *next;
};

static struct {
	uint64_t now_ns;
	/* Wall time at virtual time zero; do_gettimeofday adds the elapsed time to it. */
	int64_t wall_base_us;
	unsigned long jiffies_start;
	/* Shared by timers, hrtimers and actions, so events due at the same time run in the order they
	   were armed. */
	unsigned long long seq;
	/* Depth of advance_to. While it is nonzero the loop runs queued work itself, and entry points
	   such as hostk_serio_rx leave the work to it. */
	int in_run;

	enum hostk_ctx ctx;
	int irq_depth;
	int preempt_depth;

	struct timer_list *timers;
	struct hrtimer *hrtimers;
	struct action *actions;
	struct work_struct *work_head, *work_tail;
	int ncpus;

	char **violations;
	size_t nviolations;

	size_t kmalloc_live;
	struct injector fail_kmalloc, fail_from_user, fail_to_user, fail_serio_open,
		fail_serio_register, fail_input_register, fail_devnode, fail_procdev;

	char board[128];
	int have_board;
	char fwdir[1024];
	int have_fwdir;
	size_t firmware_live;

	struct serio *ports;
	struct serio_driver *drivers;
	struct input_dev *inputs;
	int ninputs;

	struct hostk_input_event *events;
	size_t nevents, cap_events;

	struct hostk_log_line *log;
	size_t nlog, cap_log;
	hostk_log_sink log_sink;
	void *log_sink_ctx;

	struct devnode_entry *nodes;
	struct gpio_line gpio[HOSTK_NGPIO];
} S;

/* Derived from now_ns by update_jiffies, so code that moves the clock must call that too. */
volatile unsigned long jiffies;
unsigned int hostk_hz = 100;
struct kestlog_level_mem kestlog_level_mem;

/* ---- violations ------------------------------------------------------------ */

void hostk_report_violation(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	char **v;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* Printed at once as well as stored, so the message is seen even if the test crashes before it
	   asserts. */
	fprintf(stderr, "hostk: VIOLATION: %s\n", buf);
	v = realloc(S.violations, (S.nviolations + 1) * sizeof(*v));
	if (!v)
		abort();
	S.violations = v;
	S.violations[S.nviolations++] = strdup(buf);
}

size_t hostk_violation_count(void)
{
	return S.nviolations;
}

/* The string belongs to the list and is gone after hostk_clear_violations. */
const char *hostk_violation(size_t i)
{
	return i < S.nviolations ? S.violations[i] : NULL;
}

void hostk_clear_violations(void)
{
	size_t i;

	for (i = 0; i < S.nviolations; i++)
		free(S.violations[i]);
	free(S.violations);
	S.violations = NULL;
	S.nviolations = 0;
}

/* ---- contexts -------------------------------------------------------------- */

static const char *ctx_name(void)
{
	switch (S.ctx) {
	case CTX_SOFTIRQ:
		return "softirq (timer)";
	case CTX_HARDIRQ:
		return "hard irq";
	default:
		return "process";
	}
}

/* Atomic means any one of three: a non-process context, interrupts off or preemption off. */
static int atomic_now(void)
{
	return S.ctx != CTX_PROCESS || S.irq_depth > 0 || S.preempt_depth > 0;
}

/* Only reports; the calling function then carries on as normal. */
static void check_may_sleep(const char *what)
{
	if (atomic_now())
		hostk_report_violation("%s may sleep but runs in atomic context (%s, irqs off %d, preempt off %d)",
				       what, ctx_name(), S.irq_depth, S.preempt_depth);
}

void might_sleep(void)
{
	check_may_sleep("might_sleep()");
}

/* Returns the depth before the increment, and restore sets exactly that. Nested saves return 0 and
   1; restoring 1 and then 0 unwinds them in order. */
unsigned long hostk_local_irq_save(void)
{
	return (unsigned long)S.irq_depth++;
}

void hostk_local_irq_restore(unsigned long flags)
{
	S.irq_depth = (int)flags;
}

void preempt_disable(void)
{
	S.preempt_depth++;
}

void preempt_enable(void)
{
	if (S.preempt_depth == 0)
		hostk_report_violation("preempt_enable() without preempt_disable()");
	else
		S.preempt_depth--;
}

int in_interrupt(void)
{
	/* Looks at the context alone, so process code with interrupts off is atomic but not in an
	   interrupt. */
	return S.ctx != CTX_PROCESS;
}

int in_atomic(void)
{
	return atomic_now();
}

struct ctx_save {
	enum hostk_ctx ctx;
	int irq, preempt;
};

/* Saves the current state and hands it back for ctx_leave. The new context adds to the depths
   already held, rather than starting from zero. */
static struct ctx_save ctx_enter(enum hostk_ctx ctx, int irqs_off)
{
	struct ctx_save s = { S.ctx, S.irq_depth, S.preempt_depth };

	S.ctx = ctx;
	if (irqs_off)
		S.irq_depth++;
	return s;
}

static void ctx_leave(struct ctx_save s, int irqs_off, const char *what)
{
	/* The callback must return with exactly the depths it was given. The saved values are put back
	   either way, so one leak is not reported again for the next callback. */
	if (S.irq_depth != s.irq + (irqs_off ? 1 : 0) || S.preempt_depth != s.preempt)
		hostk_report_violation("%s returned with interrupts or preemption still disabled", what);
	S.ctx = s.ctx;
	S.irq_depth = s.irq;
	S.preempt_depth = s.preempt;
}

/* ---- memory ---------------------------------------------------------------- */

#define KMALLOC_MAGIC 0x6b6d616cu

/* Sits directly before the memory handed out, which starts at h + 1. The 16-byte alignment of the
   header carries over to that memory. */
struct kmalloc_hdr {
	size_t size;
	unsigned int magic;
	unsigned int pad;
} __attribute__((aligned(16)));

static void check_region_free(const char *p, size_t n);

/* The sleep check comes first, so a wrong context is reported even for a call that is made to
   fail. */
void *kmalloc(size_t size, gfp_t flags)
{
	struct kmalloc_hdr *h;

	if (flags & __GFP_WAIT)
		check_may_sleep("kmalloc(GFP_KERNEL)");
	if (inject(&S.fail_kmalloc))
		return NULL;
	h = malloc(sizeof(*h) + size);
	if (!h)
		return NULL;
	h->size = size;
	h->magic = KMALLOC_MAGIC;
	if (flags & __GFP_ZERO)
		memset(h + 1, 0, size);
	S.kmalloc_live++;
	return h + 1;
}

void kfree(const void *ptr)
{
	struct kmalloc_hdr *h;

	if (!ptr)
		return;
	h = (struct kmalloc_hdr *)ptr - 1;
	if (h->magic != KMALLOC_MAGIC) {
		hostk_report_violation("kfree of memory not from kmalloc");
		return;
	}
	/* Done while the header still holds the size and before the block is released. */
	check_region_free(ptr, h->size);
	h->magic = 0;
	S.kmalloc_live--;
	free(h);
}

size_t hostk_kmalloc_live(void)
{
	return S.kmalloc_live;
}

void hostk_fail_kmalloc(int skip, int count)
{
	inject_set(&S.fail_kmalloc, skip, count);
}

/* ---- time ------------------------------------------------------------------ */

static void update_jiffies(void)
{
	/* Rounds down to whole ticks: at 100 ticks a second, 25 ms gives the start value plus 2. */
	jiffies = S.jiffies_start + (unsigned long)(S.now_ns / NS_PER_TICK);
}

uint64_t hostk_now_ns(void)
{
	return S.now_ns;
}

unsigned long hostk_jiffies(void)
{
	return jiffies;
}

void hostk_set_wallclock(int64_t sec, long usec)
{
	/* Takes off the time already run, so the clock reads sec and usec right now. Set to 100 s at
	   virtual time 5 s, the base is 95 s, and one second later the clock reads 101 s. */
	S.wall_base_us = sec * 1000000LL + usec - (int64_t)(S.now_ns / 1000);
}

void hostk_set_hz(unsigned int hz)
{
	/* A divisor of 1000 makes a tick a whole number of milliseconds: 250 gives 4 ms, while 300 is
	   refused. Pending timers would hold due times computed with the old tick. */
	if (hz == 0 || 1000 % hz != 0 || S.now_ns != 0 || S.timers) {
		hostk_report_violation("hostk_set_hz(%u): needs a divisor of 1000, before time runs", hz);
		return;
	}
	hostk_hz = hz;
	/* The start value depends on the tick rate, so it is set again before jiffies is derived from
	   it. */
	S.jiffies_start = HOSTK_INITIAL_JIFFIES;
	update_jiffies();
}

void hostk_set_cpus(int n)
{
	/* The count matters only as more than one or not: next_work then changes the order of system
	   work. */
	S.ncpus = n;
}

void do_gettimeofday(struct timeval *tv)
{
	int64_t us = S.wall_base_us + (int64_t)(S.now_ns / 1000);

	tv->tv_sec = (time_t)(us / 1000000);
	tv->tv_usec = (suseconds_t)(us % 1000000);
}

ktime_t ktime_get(void)
{
	return (ktime_t)S.now_ns;
}

/* ---- timers ---------------------------------------------------------------- */

static int timer_listed(const struct timer_list *timer)
{
	const struct timer_list *t;

	for (t = S.timers; t; t = t->hostk_next)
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
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
	timer->expires = 0;
}

/* Does nothing to the list if the timer is not on it, and clears the pending state in both cases. */
static void timer_unlink(struct timer_list *timer)
{
	struct timer_list **pp;

	for (pp = &S.timers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == timer) {
			*pp = timer->hostk_next;
			break;
		}
	}
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
}

/* Arms or re-arms a timer and returns whether it was pending. Re-arming draws a new sequence
   number, so the timer moves behind others due at the same tick. */
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	int was = timer->hostk_pending;
	/* Signed, so an expiry in the past comes out negative even when jiffies wraps in between. */
	long rel;
	unsigned long tick_now = jiffies - S.jiffies_start;

	if (!timer->function)
		hostk_report_violation("mod_timer on a timer without a function");
	if (was)
		timer_unlink(timer);
	timer->expires = expires;
	/* An expiry already reached fires at the next tick. */
	rel = (long)(expires - jiffies);
	if (rel < 1)
		rel = 1;
	/* Due times lie on tick boundaries counted from the current tick. With 10 ms ticks at 25 ms,
	   an expiry 3 ticks ahead is due at (2 + 3) * 10 = 50 ms. */
	timer->hostk_due_ns = (uint64_t)(tick_now + (unsigned long)rel) * NS_PER_TICK;
	timer->hostk_seq = ++S.seq;
	timer->hostk_pending = 1;
	timer->hostk_next = S.timers;
	S.timers = timer;
	return was;
}

/* Adding a pending timer is reported and then treated as a plain re-arm. */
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

/* On one thread no callback runs in parallel, so there is nothing to wait for and only the context
   is checked. */
int del_timer_sync(struct timer_list *timer)
{
	if (S.ctx == CTX_HARDIRQ)
		hostk_report_violation("del_timer_sync from hard irq context");
	return del_timer(timer);
}

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	/* Clears the function as well, so a driver has to set it after this call. */
	memset(timer, 0, sizeof(*timer));
}

static void hrtimer_unlink(struct hrtimer *timer)
{
	struct hrtimer **pp;

	for (pp = &S.hrtimers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == timer) {
			*pp = timer->hostk_next;
			break;
		}
	}
	timer->hostk_pending = 0;
	timer->hostk_next = NULL;
}

static void hrtimer_link(struct hrtimer *timer)
{
	/* Takes expires as it stands; the caller sets it first. */
	timer->hostk_seq = ++S.seq;
	timer->hostk_pending = 1;
	timer->hostk_next = S.hrtimers;
	S.hrtimers = timer;
}

void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	if (timer->hostk_pending)
		hrtimer_unlink(timer);
	/* A relative time counts from the exact virtual time, not from a tick. */
	timer->expires = mode == HRTIMER_MODE_REL ? (ktime_t)S.now_ns + tim : tim;
	hrtimer_link(timer);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	int was = timer->hostk_pending;

	if (was)
		hrtimer_unlink(timer);
	return was;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	return hrtimer_try_to_cancel(timer);
}

/* Moves expires past the present in whole intervals and returns how many. From expires 10 with
   interval 4 at time 18 it goes 14, 18, 22 and returns 3. */
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	u64 n = 0;

	/* The loop below would not end with an interval of zero or less. */
	if (interval <= 0)
		return 0;
	while (timer->expires <= (ktime_t)S.now_ns) {
		timer->expires += interval;
		n++;
	}
	return n;
}

/* ---- host actions ------------------------------------------------------------ */

void hostk_at(uint64_t when_ns, hostk_action_fn fn, void *ctx)
{
	struct action *a = calloc(1, sizeof(*a)), **pp;

	if (!a)
		abort();
	/* A time in the past becomes now. The walk below also passes entries with an equal time, so
	   actions for the same moment keep the order of their calls. */
	a->when = when_ns < S.now_ns ? S.now_ns : when_ns;
	a->seq = ++S.seq;
	a->fn = fn;
	a->ctx = ctx;
	/* Kept sorted by (when, seq). */
	for (pp = &S.actions; *pp && ((*pp)->when <= a->when); pp = &(*pp)->next)
		;
	a->next = *pp;
	*pp = a;
}

/* Removes every action with this ctx, whatever its function, so users that share a ctx cancel each
   other's actions. */
void hostk_cancel_actions(void *ctx)
{
	struct action **pp = &S.actions;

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

/* ---- work ------------------------------------------------------------------- */

struct workqueue_struct {
	char name[64];
};

/* Returns false and leaves the item in its place if it is already queued, even when it is now
   asked for on another queue. */
static bool work_enqueue(struct work_struct *work, struct workqueue_struct *wq)
{
	if (!work->func)
		hostk_report_violation("queueing a work item without a function");
	if (work->hostk_pending)
		return false;
	work->hostk_pending = 1;
	work->hostk_wq = wq;
	work->hostk_next = NULL;
	if (S.work_tail)
		S.work_tail->hostk_next = work;
	else
		S.work_head = work;
	S.work_tail = work;
	return true;
}

static int work_unlink(struct work_struct *work)
{
	/* prev follows one item behind, so the tail can be moved back when the last item is removed;
	   it is NULL if that was the only one. */
	struct work_struct **pp, *prev = NULL;

	for (pp = &S.work_head; *pp; prev = *pp, pp = &(*pp)->hostk_next) {
		if (*pp == work) {
			*pp = work->hostk_next;
			if (S.work_tail == work)
				S.work_tail = prev;
			work->hostk_pending = 0;
			work->hostk_next = NULL;
			return 1;
		}
	}
	return 0;
}

bool schedule_work(struct work_struct *work)
{
	return work_enqueue(work, NULL);
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return work_enqueue(work, wq);
}

/*
 * The next work item to run. One CPU runs every queue in FIFO order. With
 * more, items of the system queue that are pending at the same time run
 * on whichever CPU gets them first, in any order: the newest is taken
 * first here, the order most likely to show a reliance on FIFO. Ordered
 * queues keep FIFO on any CPU count.
 */
static struct work_struct *next_work(void)
{
	struct work_struct *w, *newest = NULL;

	/* The list is in queueing order, so the last system item found is the newest. Items of ordered
	   queues then run only when no system item is waiting. */
	if (S.ncpus > 1) {
		for (w = S.work_head; w; w = w->hostk_next)
			if (!w->hostk_wq)
				newest = w;
		if (newest)
			return newest;
	}
	return S.work_head;
}

static int run_one_work(void)
{
	struct work_struct *w = next_work();
	struct ctx_save cs;

	if (!w)
		return 0;
	/* Unlinked before the call, so the function can queue its own item again. */
	work_unlink(w);
	cs = ctx_enter(CTX_PROCESS, 0);
	/* Work starts with clean depths even if it was reached from a caller that holds some. The
	   state is therefore restored by hand here, not by ctx_leave, which expects the caller's
	   depths. */
	S.irq_depth = 0;
	S.preempt_depth = 0;
	/* The item may free itself: nothing touches w after the call. */
	w->func(w);
	if (S.irq_depth || S.preempt_depth)
		hostk_report_violation("work item returned with interrupts or preemption disabled");
	S.ctx = cs.ctx;
	S.irq_depth = cs.irq;
	S.preempt_depth = cs.preempt;
	return 1;
}

/* Also runs items queued meanwhile; one that queues itself again on each run would keep this going
   for ever. */
void hostk_run_work(void)
{
	while (run_one_work())
		;
}

/* Takes the item off the queue without running it. True means it was still waiting. */
bool cancel_work_sync(struct work_struct *work)
{
	check_may_sleep("cancel_work_sync()");
	return work_unlink(work);
}

bool flush_work(struct work_struct *work)
{
	bool was = work->hostk_pending;

	check_may_sleep("flush_work()");
	/* Runs items one by one, others included, until this one has left the queue. */
	while (work->hostk_pending && run_one_work())
		;
	return was;
}

struct workqueue_struct *alloc_ordered_workqueue(const char *fmt, unsigned int flags, ...)
{
	/* Taken from the counted allocator, so a queue that is not destroyed shows in
	   hostk_kmalloc_live. */
	struct workqueue_struct *wq = kzalloc(sizeof(*wq), GFP_KERNEL);

	if (wq)
		snprintf(wq->name, sizeof(wq->name), "%s", fmt);
	return wq;
}

static int wq_has_pending(struct workqueue_struct *wq)
{
	struct work_struct *w;

	for (w = S.work_head; w; w = w->hostk_next)
		if (w->hostk_wq == wq)
			return 1;
	return 0;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	check_may_sleep("flush_workqueue()");
	/* Items of other queues may run here too, as run_one_work picks by its own order. */
	while (wq_has_pending(wq) && run_one_work())
		;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	/* Flushed first, so no queued item is left pointing at the freed queue. */
	flush_workqueue(wq);
	kfree(wq);
}

/* Freeing memory that a pending timer or queued work item lives in is a
 * use-after-free waiting for the next tick. */
static void check_region_free(const char *p, size_t n)
{
	struct timer_list *t;
	struct hrtimer *h;
	struct work_struct *w;

	/* Testing the start address is enough, because a timer embedded in the block begins inside it.
	   The same holds for the two loops below. */
	for (t = S.timers; t; t = t->hostk_next)
		if ((const char *)t >= p && (const char *)t < p + n)
			hostk_report_violation("kfree of memory holding a pending timer");
	for (h = S.hrtimers; h; h = h->hostk_next)
		if ((const char *)h >= p && (const char *)h < p + n)
			hostk_report_violation("kfree of memory holding a pending hrtimer");
	for (w = S.work_head; w; w = w->hostk_next)
		if ((const char *)w >= p && (const char *)w < p + n)
			hostk_report_violation("kfree of memory holding a queued work item");
}

/* ---- the event loop ---------------------------------------------------------- */

enum next_kind { NEXT_NONE, NEXT_TIMER, NEXT_HRTIMER, NEXT_ACTION };

/* Finds the earliest event due no later than limit, stores it in *what and moves the clock to it.
   It stays on its list; the matching fire function takes it off. */
static enum next_kind next_event(uint64_t limit, void **what)
{
	enum next_kind kind = NEXT_NONE;
	uint64_t best_when = 0;
	unsigned long long best_seq = 0;
	struct timer_list *t;
	struct hrtimer *h;

/* The earlier time wins, and at equal times the lower sequence number does, whatever the kind of
   event. */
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

	for (t = S.timers; t; t = t->hostk_next)
		CONSIDER(t->hostk_due_ns, t->hostk_seq, NEXT_TIMER, t);
	for (h = S.hrtimers; h; h = h->hostk_next) {
		/* A negative expiry is long past; cast directly it would become a huge time. */
		uint64_t when = h->expires < 0 ? 0 : (uint64_t)h->expires;

		CONSIDER(when, h->hostk_seq, NEXT_HRTIMER, h);
	}
	/* The list is sorted, so the head is its earliest action. */
	if (S.actions)
		CONSIDER(S.actions->when, S.actions->seq, NEXT_ACTION, S.actions);
#undef CONSIDER
	/* The clock does not go back: an event overdue after a udelay runs at the present time. */
	if (kind != NEXT_NONE && best_when > S.now_ns) {
		S.now_ns = best_when;
		update_jiffies();
	}
	return kind;
}

static void fire_timer(struct timer_list *t)
{
	struct ctx_save cs;

	/* Unlinked before the call, so the function can re-arm its own timer with mod_timer. */
	timer_unlink(t);
	cs = ctx_enter(CTX_SOFTIRQ, 0);
	t->function(t->data);
	ctx_leave(cs, 0, "timer function");
}

static void fire_hrtimer(struct hrtimer *h)
{
	struct ctx_save cs;
	enum hrtimer_restart r;

	hrtimer_unlink(h);
	cs = ctx_enter(CTX_HARDIRQ, 1);
	r = h->function(h);
	ctx_leave(cs, 1, "hrtimer function");
	/* Linked again with whatever expires now holds, so the function must have moved it forward, or
	   the same moment comes due again without end. A timer the function started itself is already
	   linked. */
	if (r == HRTIMER_RESTART && !h->hostk_pending)
		hrtimer_link(h);
}

static void fire_action(struct action *a)
{
	/* next_event offers only the head, so dropping the head removes the right action. It is gone
	   before the call, which leaves the function free to add or cancel others. It runs in the
	   caller's context. */
	S.actions = a->next;
	a->fn(a->ctx);
	free(a);
}

/* Runs everything due up to target. With timers at 10 and 30 ms, an advance of 20 ms from zero
   fires the first and stops the clock at 20 ms. msleep in a work item enters it again, one level
   deeper. */
static void advance_to(uint64_t target)
{
	void *what = NULL;
	enum next_kind k;

	S.in_run++;
	for (;;) {
		/* Work queued by one event runs before the next event is chosen. */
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
	/* A callback's udelay may already have carried the clock past target. */
	if (target > S.now_ns)
		S.now_ns = target;
	update_jiffies();
	hostk_run_work();
	S.in_run--;
}

void hostk_advance_ns(uint64_t delta_ns)
{
	advance_to(S.now_ns + delta_ns);
}

void hostk_advance_ms(uint64_t delta_ms)
{
	advance_to(S.now_ns + delta_ms * 1000000ULL);
}

void udelay(unsigned long us)
{
	/* Time passes but nothing fires, as in a busy wait; events that came due run on the next
	   advance. */
	S.now_ns += (uint64_t)us * 1000ULL;
	update_jiffies();
}

void mdelay(unsigned long ms)
{
	udelay(ms * 1000UL);
}

void msleep(unsigned int ms)
{
	check_may_sleep("msleep()");
	/* While this caller sleeps, timers fire and other work runs. */
	advance_to(S.now_ns + (uint64_t)ms * 1000000ULL);
}

/* ---- board, firmware, user copies -------------------------------------------- */

void hostk_set_board(const char *compatible)
{
	S.have_board = compatible != NULL;
	if (compatible)
		snprintf(S.board, sizeof(S.board), "%s", compatible);
}

int of_machine_is_compatible(const char *compat)
{
	/* Needs an exact match, and is false while no board is set. */
	return S.have_board && strcmp(S.board, compat) == 0;
}

void hostk_set_firmware_dir(const char *dir)
{
	S.have_fwdir = dir != NULL;
	if (dir)
		snprintf(S.fwdir, sizeof(S.fwdir), "%s", dir);
}

size_t hostk_firmware_live(void)
{
	return S.firmware_live;
}

int request_firmware(const struct firmware **fw, const char *name, struct device *device)
{
	char path[2048];
	struct firmware *f;
	u8 *data;
	FILE *fp;
	long n;

	check_may_sleep("request_firmware()");
	*fw = NULL;
	/* Without a directory, or with a slash in the name, the file counts as missing. */
	if (!S.have_fwdir || strchr(name, '/'))
		return -ENOENT;
	snprintf(path, sizeof(path), "%s/%s", S.fwdir, name);
	fp = fopen(path, "rb");
	if (!fp)
		return -ENOENT;
	if (fseek(fp, 0, SEEK_END) || (n = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET)) {
		fclose(fp);
		return -EIO;
	}
	f = calloc(1, sizeof(*f));
	/* One byte at least, so that an empty file is not mistaken for a failed allocation. */
	data = malloc(n ? (size_t)n : 1);
	if (!f || !data || fread(data, 1, (size_t)n, fp) != (size_t)n) {
		free(f);
		free(data);
		fclose(fp);
		return -EIO;
	}
	fclose(fp);
	f->size = (size_t)n;
	f->data = data;
	/* Counted only once nothing can fail any more; release_firmware takes it back. */
	S.firmware_live++;
	*fw = f;
	return 0;
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	S.firmware_live--;
	free((void *)fw->data);
	free((void *)fw);
}

void hostk_fail_copy_from_user(int skip, int count)
{
	inject_set(&S.fail_from_user, skip, count);
}

void hostk_fail_copy_to_user(int skip, int count)
{
	inject_set(&S.fail_to_user, skip, count);
}

/* Returns the number of bytes not copied: 0 on success, all n on a NULL or injected failure.
   Partial copies do not occur. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	check_may_sleep("copy_from_user()");
	if (!from || inject(&S.fail_from_user))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	check_may_sleep("copy_to_user()");
	if (!to || inject(&S.fail_to_user))
		return n;
	memcpy(to, from, n);
	return 0;
}

/* Returns the length without the terminator, or count if none was found, and then dst is not
   terminated. For "abc" a count of 8 and a count of 3 both return 3, but only the first writes the
   zero byte. */
long strncpy_from_user(char *dst, const char __user *src, long count)
{
	long i;

	check_may_sleep("strncpy_from_user()");
	if (!src || inject(&S.fail_from_user))
		return -EFAULT;
	for (i = 0; i < count; i++) {
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}

/* ---- serio ------------------------------------------------------------------- */

static int serio_id_matches(const struct serio_device_id *e, const struct serio *port)
{
	return (e->type == SERIO_ANY || e->type == port->id.type) &&
	       (e->proto == SERIO_ANY || e->proto == port->id.proto) &&
	       (e->extra == SERIO_ANY || e->extra == port->id.extra) &&
	       (e->id == SERIO_ANY || e->id == port->id.id);
}

/* The id table ends at an entry whose four fields are all zero; a driver without a table matches
   nothing. */
static int serio_drv_matches(const struct serio_driver *drv, const struct serio *port)
{
	const struct serio_device_id *e;

	for (e = drv->id_table; e && (e->type || e->extra || e->id || e->proto); e++)
		if (serio_id_matches(e, port))
			return 1;
	return 0;
}

/* hostk_bound is the driver the port was given to, while port->drv is set by serio_open and
   cleared by serio_close. A failed connect must have closed the port again. */
static void serio_try_bind(struct serio *port, struct serio_driver *drv)
{
	struct ctx_save cs;
	int err;

	if (port->hostk_bound || !serio_drv_matches(drv, port))
		return;
	port->hostk_bound = drv;
	cs = ctx_enter(CTX_PROCESS, 0);
	err = drv->connect(port, drv);
	ctx_leave(cs, 0, "serio connect");
	if (err) {
		/* Releases the port, so that another driver can be tried. */
		port->hostk_bound = NULL;
		if (port->drv)
			hostk_report_violation("failed connect left the serio port open");
	}
}

static void serio_unbind(struct serio *port)
{
	struct serio_driver *drv = port->hostk_bound;
	struct ctx_save cs;

	if (!drv)
		return;
	cs = ctx_enter(CTX_PROCESS, 0);
	/* Disconnect runs while the port is still bound and is expected to close it. Both links are
	   cleared afterwards in any case. */
	if (drv->disconnect)
		drv->disconnect(port);
	ctx_leave(cs, 0, "serio disconnect");
	if (port->drv)
		hostk_report_violation("disconnect left the serio port open");
	port->hostk_bound = NULL;
	port->drv = NULL;
}

static int hostk_serio_write(struct serio *serio, unsigned char byte)
{
	if (serio->hostk_in_rx)
		hostk_report_violation("serio_write from the receive callback of %s", serio->phys);
	/* The peer gets the byte at once, within the driver's write call. */
	if (serio->hostk_peer)
		serio->hostk_peer(serio->hostk_peer_ctx, byte);
	return 0;
}

/* The new port is offered to the drivers, the latest registered first, until one binds. */
struct serio *hostk_serio_add(uint8_t type, uint8_t proto, const char *phys, const char *name)
{
	struct serio *port = calloc(1, sizeof(*port));
	struct serio_driver *drv;

	if (!port)
		abort();
	port->id.type = type;
	port->id.proto = proto;
	snprintf(port->phys, sizeof(port->phys), "%s", phys ? phys : "");
	snprintf(port->name, sizeof(port->name), "%s", name ? name : "");
	port->write = hostk_serio_write;
	port->hostk_next = S.ports;
	S.ports = port;
	for (drv = S.drivers; drv && !port->hostk_bound; drv = drv->hostk_next)
		serio_try_bind(port, drv);
	return port;
}

void hostk_serio_remove(struct serio *port)
{
	struct serio **pp;
	struct input_dev *in;

	serio_unbind(port);
	/* Removing the port's device takes its sysfs directory with every
	 * child node still in it; the children themselves stay registered. */
	for (in = S.inputs; in; in = in->hostk_next)
		if (in->dev.parent == &port->dev)
			in->hostk_sysfs_gone = 1;
	for (pp = &S.ports; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == port) {
			*pp = port->hostk_next;
			break;
		}
	}
	/* Actions keyed by this port would otherwise run later with a freed pointer. */
	hostk_cancel_actions(port);
	free(port);
	hostk_run_work();
}

int hostk_serio_is_bound(const struct serio *port)
{
	return port->hostk_bound != NULL;
}

void hostk_serio_set_peer(struct serio *port, hostk_serio_sink sink, void *ctx)
{
	port->hostk_peer = sink;
	port->hostk_peer_ctx = ctx;
}

void hostk_serio_rx(struct serio *port, const uint8_t *bytes, size_t n)
{
	struct ctx_save cs;
	size_t i;

	for (i = 0; i < n; i++) {
		/* Read again for each byte, because the handler may close the port; bytes for a port that
		   is not open are dropped. */
		struct serio_driver *drv = port->drv;

		if (!drv || !drv->interrupt)
			continue;
		cs = ctx_enter(CTX_HARDIRQ, 1);
		port->hostk_in_rx = 1;
		drv->interrupt(port, bytes[i], 0);
		port->hostk_in_rx = 0;
		ctx_leave(cs, 1, "serio interrupt");
	}
	/* Inside advance_to the loop runs the work after this returns. */
	if (!S.in_run)
		hostk_run_work();
}

void hostk_fail_serio_open(int skip, int count)
{
	inject_set(&S.fail_serio_open, skip, count);
}

void hostk_fail_serio_register(int skip, int count)
{
	inject_set(&S.fail_serio_register, skip, count);
}

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	struct serio *port;

	check_may_sleep("serio_register_driver()");
	/* Fails before the driver is linked, so there is nothing to undo. */
	if (inject(&S.fail_serio_register))
		return -ENOMEM;
	drv->driver.mod_name = mod_name;
	drv->hostk_next = S.drivers;
	S.drivers = drv;
	for (port = S.ports; port; port = port->hostk_next)
		serio_try_bind(port, drv);
	return 0;
}

void serio_unregister_driver(struct serio_driver *drv)
{
	struct serio_driver **pp;
	struct serio *port;

	check_may_sleep("serio_unregister_driver()");
	/* Ports are unbound while the driver is still on the list; they are not offered to other
	   drivers here. */
	for (port = S.ports; port; port = port->hostk_next)
		if (port->hostk_bound == drv)
			serio_unbind(port);
	for (pp = &S.drivers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == drv) {
			*pp = drv->hostk_next;
			break;
		}
	}
}

int serio_open(struct serio *serio, struct serio_driver *drv)
{
	if (inject(&S.fail_serio_open))
		return -EIO;
	/* From here on hostk_serio_rx delivers bytes to this driver, which can be before its connect
	   has returned. */
	serio->drv = drv;
	return 0;
}

void serio_close(struct serio *serio)
{
	serio->drv = NULL;
}

/* ---- input ------------------------------------------------------------------- */

struct input_dev *input_allocate_device(void)
{
	return kzalloc(sizeof(struct input_dev), GFP_KERNEL);
}

/* For a device that is not registered. A registered one is freed by input_unregister_device, so
   calling both would free it twice; here that is reported and refused. */
void input_free_device(struct input_dev *dev)
{
	if (!dev)
		return;
	if (dev->hostk_registered) {
		hostk_report_violation("input_free_device on a registered device");
		return;
	}
	kfree(dev);
}

void hostk_fail_input_register(int skip, int count)
{
	inject_set(&S.fail_input_register, skip, count);
}

static int bitmap_empty_(const unsigned long *bits, unsigned int nbits)
{
	unsigned int i;

	for (i = 0; i < nbits; i++)
		if (test_bit(i, bits))
			return 0;
	return 1;
}

int input_register_device(struct input_dev *dev)
{
	check_may_sleep("input_register_device()");
	if (dev->hostk_registered) {
		hostk_report_violation("input device registered twice");
		return -EINVAL;
	}
	if (inject(&S.fail_input_register))
		return -ENOMEM;
	/* As the real core: KEY_RESERVED is never reported. */
	__clear_bit(KEY_RESERVED, dev->keybit);
	__set_bit(EV_SYN, dev->evbit);
	dev->hostk_registered = 1;
	/* Numbers count up and are not reused when a device goes, until hostk_reset. */
	dev->hostk_minor = S.ninputs++;
	/* The LED handler binds to every device with EV_LED and fails on one
	 * that has no LED to drive. */
	if (test_bit(EV_LED, dev->evbit) && bitmap_empty_(dev->ledbit, LED_CNT))
		printk(KERN_ERR "input: failed to attach handler leds to device input%d, error: -6\n",
		       dev->hostk_minor);
	dev->hostk_next = S.inputs;
	S.inputs = dev;
	return 0;
}

void input_unregister_device(struct input_dev *dev)
{
	struct input_dev **pp;

	check_may_sleep("input_unregister_device()");
	/* The flag comes from hostk_serio_remove, so the port went first and the input device after
	   it. */
	if (dev->hostk_sysfs_gone)
		hostk_report_violation("WARNING: sysfs group 'power' not found for kobject 'event%d' "
				       "(input device unregistered after its parent device was removed)",
				       dev->hostk_minor);
	for (pp = &S.inputs; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == dev) {
			*pp = dev->hostk_next;
			break;
		}
	}
	dev->hostk_registered = 0;
	/* The last reference goes with the unregistration. */
	kfree(dev);
}

/* Decides whether the event would get past the input core, and keeps the pressed-key bits up to
   date while doing so. An event type the device did not declare is filtered. */
static int input_core_passes(struct input_dev *dev, unsigned int type, unsigned int code,
			     int value)
{
	if (!dev->hostk_registered)
		return 0;
	if (type == EV_SYN)
		return 1;
	if (type >= EV_CNT || !test_bit(type, dev->evbit))
		return 0;
	switch (type) {
	case EV_KEY:
		if (code >= KEY_CNT || !test_bit(code, dev->keybit))
			return 0;
		/* Value 2 is autorepeat, which passes only while the key is down. */
		if (value == 2)
			return test_bit(code, dev->key);
		/* A press of a pressed key or a release of a released one is filtered: of two presses in a
		   row only the first passes. */
		if (!!test_bit(code, dev->key) == !!value)
			return 0;
		if (value)
			__set_bit(code, dev->key);
		else
			__clear_bit(code, dev->key);
		return 1;
	case EV_MSC:
		return code < MSC_CNT && test_bit(code, dev->mscbit);
	case EV_PWR:
		return 1;
	case EV_LED:
		return code < LED_CNT && test_bit(code, dev->ledbit);
	default:
		return 1;
	}
}

/* Records filtered events too; passed tells them apart. */
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct hostk_input_event *e;

	if (!dev) {
		hostk_report_violation("input_event on a NULL device");
		return;
	}
	if (S.nevents == S.cap_events) {
		/* Grows 256, 512, 1024 and so on; the array may move. */
		size_t cap = S.cap_events ? 2 * S.cap_events : 256;
		struct hostk_input_event *n = realloc(S.events, cap * sizeof(*n));

		if (!n)
			abort();
		S.events = n;
		S.cap_events = cap;
	}
	e = &S.events[S.nevents++];
	memset(e, 0, sizeof(*e));
	e->time_ns = S.now_ns;
	snprintf(e->device, sizeof(e->device), "%s", dev->name ? dev->name : "");
	e->type = type;
	e->code = code;
	e->value = value;
	e->passed = input_core_passes(dev, type, code, value);
}

size_t hostk_input_event_count(void)
{
	return S.nevents;
}

/* The pointer holds only until the next input_event, which may move the array. */
const struct hostk_input_event *hostk_input_event_get(size_t i)
{
	return i < S.nevents ? &S.events[i] : NULL;
}

void hostk_input_clear_events(void)
{
	/* Keeps the buffer for reuse. */
	S.nevents = 0;
}

static struct input_dev *input_find(const char *name)
{
	struct input_dev *d;

	/* The newest device comes first, so it hides an older one of the same name. */
	for (d = S.inputs; d; d = d->hostk_next)
		if (d->name && !strcmp(d->name, name))
			return d;
	return NULL;
}

int hostk_input_registered(const char *name)
{
	return input_find(name) != NULL;
}

int hostk_input_has_bit(const char *name, unsigned int type, unsigned int code)
{
	struct input_dev *d = input_find(name);

	if (!d)
		return 0;
	switch (type) {
	/* Type 0 asks which event types the device declares, not for a code within one. */
	case 0:
		return code < EV_CNT && test_bit(code, d->evbit);
	case EV_KEY:
		return code < KEY_CNT && test_bit(code, d->keybit);
	case EV_MSC:
		return code < MSC_CNT && test_bit(code, d->mscbit);
	case EV_LED:
		return code < LED_CNT && test_bit(code, d->ledbit);
	default:
		return 0;
	}
}

int hostk_input_id(const char *name, uint16_t *bustype, uint16_t *vendor, uint16_t *product,
		   uint16_t *version)
{
	struct input_dev *d = input_find(name);

	if (!d)
		return -ENODEV;
	*bustype = d->id.bustype;
	*vendor = d->id.vendor;
	*product = d->id.product;
	*version = d->id.version;
	return 0;
}

int hostk_input_keymap(const char *name, unsigned int scancode)
{
	struct input_dev *d = input_find(name);

	if (!d || !d->keycode || scancode >= d->keycodemax)
		return -1;
	/* The driver chooses the width of its table entries; other sizes give -1, as does a scancode
	   beyond the table. */
	switch (d->keycodesize) {
	case 1:
		return ((const u8 *)d->keycode)[scancode];
	case 2:
		return ((const u16 *)d->keycode)[scancode];
	case 4:
		return (int)((const u32 *)d->keycode)[scancode];
	default:
		return -1;
	}
}

/* Sends an event towards the device, as user space would. Returns 0 if the handler was called, 1
   if the event was filtered or there is no handler, and -ENODEV for an unknown name. The handler's
   own result goes into *handler_result. */
int hostk_input_write(const char *name, unsigned int type, unsigned int code, int value,
		      int *handler_result)
{
	struct input_dev *d = input_find(name);
	struct ctx_save cs;
	int pass, r;

	if (!d)
		return -ENODEV;
	if (type >= EV_CNT || !test_bit(type, d->evbit))
		return 1;
	switch (type) {
	case EV_MSC:
		pass = code < MSC_CNT && test_bit(code, d->mscbit);
		break;
	case EV_PWR:
	case EV_FF:
		pass = 1;
		break;
	case EV_LED:
		/* An LED event passes only on a change: switching on an LED that is on returns 1 without a
		   call. The LED bit is updated before the handler sees the event. */
		pass = code < LED_CNT && test_bit(code, d->ledbit) &&
		       !!test_bit(code, d->led) != !!value;
		if (pass) {
			if (value)
				__set_bit(code, d->led);
			else
				__clear_bit(code, d->led);
		}
		break;
	case EV_SND:
		pass = code < SND_CNT && test_bit(code, d->sndbit);
		break;
	default:
		pass = 0;
		break;
	}
	if (!pass || !d->event)
		return 1;
	/* The core calls the handler under the device's event lock, irqs off. */
	cs = ctx_enter(CTX_PROCESS, 1);
	S.preempt_depth++;
	r = d->event(d, type, code, value);
	S.preempt_depth--;
	ctx_leave(cs, 1, "input event handler");
	if (handler_result)
		*handler_result = r;
	if (!S.in_run)
		hostk_run_work();
	return 0;
}

/* ---- seq_file, device nodes, proc entries ------------------------------------ */

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	/* The first pass only measures. The argument list is used up by it and has to be started again
	   for the second. */
	n = vsnprintf(NULL, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	if (m->count + (size_t)n + 1 > m->size) {
		/* One extra byte for the terminator, then doubled, so that many small prints do not each
		   reallocate. */
		size_t size = (m->count + (size_t)n + 1) * 2;
		char *b = realloc(m->buf, size);

		if (!b)
			abort();
		m->buf = b;
		m->size = size;
	}
	va_start(ap, fmt);
	vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
	va_end(ap);
	m->count += (size_t)n;
	return 0;
}

int seq_puts(struct seq_file *m, const char *s)
{
	return seq_printf(m, "%s", s);
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_file *m = kzalloc(sizeof(*m), GFP_KERNEL);

	if (!m)
		return -ENOMEM;
	m->show = show;
	m->private = data;
	file->private_data = m;
	return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = file->private_data;
	size_t n;

	/* The text is produced once, at the first read, so later reads slice the same snapshot. 100
	   bytes read 64 at a time give 64, 36 and then 0. */
	if (!m->rendered) {
		int err = m->show(m, m->private);

		if (err)
			return err;
		m->rendered = 1;
	}
	if ((size_t)*ppos >= m->count)
		return 0;
	n = min(size, m->count - (size_t)*ppos);
	if (copy_to_user(buf, m->buf + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	/* Seeking from the current position or the end is refused. */
	if (whence != SEEK_SET || offset < 0)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

int single_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;

	if (m) {
		free(m->buf);
		kfree(m);
	}
	file->private_data = NULL;
	return 0;
}

static struct devnode_entry *node_find(const char *group, const char *name, int is_proc)
{
	struct devnode_entry *e;

	for (e = S.nodes; e; e = e->next)
		if (e->is_proc == is_proc && !strcmp(e->group, group) && !strcmp(e->name, name))
			return e;
	return NULL;
}

static struct devnode_entry *node_add(const char *group, const char *name,
				      const struct file_operations *fops, void *data, int is_proc)
{
	struct devnode_entry *e;

	/* A name already taken within the same kind gives NULL. */
	if (node_find(group, name, is_proc))
		return NULL;
	e = calloc(1, sizeof(*e));
	if (!e)
		return NULL;
	snprintf(e->group, sizeof(e->group), "%s", group);
	snprintf(e->name, sizeof(e->name), "%s", name);
	e->fops = fops;
	e->data = data;
	e->is_proc = is_proc;
	e->next = S.nodes;
	S.nodes = e;
	return e;
}

/* Compares the pointer with the list before using it, so a stale handle is reported instead of
   freed again. */
static void node_remove(struct devnode_entry *n)
{
	struct devnode_entry **pp;

	for (pp = &S.nodes; *pp; pp = &(*pp)->next) {
		if (*pp == n) {
			*pp = n->next;
			free(n);
			return;
		}
	}
	hostk_report_violation("removing a device node or proc entry that does not exist");
}

void hostk_fail_make_devnode(int skip, int count)
{
	inject_set(&S.fail_devnode, skip, count);
}

void hostk_fail_make_procdev(int skip, int count)
{
	inject_set(&S.fail_procdev, skip, count);
}

struct kest_devnode *make_devnode(int major, int minor, const char *group, const char *name,
				  const struct file_operations *fops)
{
	check_may_sleep("make_devnode()");
	if (inject(&S.fail_devnode))
		return NULL;
	/* The handle is the list entry under an opaque type; remove_devnode casts it back. */
	return (struct kest_devnode *)node_add(group, name, fops, NULL, 0);
}

void remove_devnode(struct kest_devnode **handle)
{
	if (!handle || !*handle)
		return;
	node_remove((struct devnode_entry *)*handle);
	*handle = NULL;
}

struct kest_procdev *make_seq_procdev(const char *group, const char *name,
				      const kest_proc_ops_t *proc_fops, void *data)
{
	/* Works like make_devnode, but the entry also carries data, which hostk_proc_read passes to
	   open through the inode. */
	check_may_sleep("make_seq_procdev()");
	if (inject(&S.fail_procdev))
		return NULL;
	return (struct kest_procdev *)node_add(group, name, proc_fops, data, 1);
}

void remove_procdevice(struct kest_procdev **handle)
{
	if (!handle || !*handle)
		return;
	node_remove((struct devnode_entry *)*handle);
	*handle = NULL;
}

int hostk_devnode_exists(const char *group, const char *name)
{
	return node_find(group, name, 0) != NULL;
}

/* Calls the handler with a fresh, zeroed file; open and release are not involved. */
long hostk_devnode_ioctl(const char *group, const char *name, unsigned int cmd, void *arg)
{
	struct devnode_entry *e = node_find(group, name, 0);
	struct file f = { 0 };
	long r;

	if (!e)
		return -ENOENT;
	if (!e->fops->unlocked_ioctl)
		return -ENOTTY;
	r = e->fops->unlocked_ioctl(&f, cmd, (unsigned long)arg);
	if (!S.in_run)
		hostk_run_work();
	return r;
}

/* Returns the whole entry as a string the caller frees. NULL means a missing entry or a failed
   open, while an entry that yields no text gives a zero-length string. */
char *hostk_proc_read(const char *group, const char *name)
{
	struct devnode_entry *e = node_find(group, name, 1);
	struct inode ino = { 0 };
	struct file f = { 0 };
	char *text = NULL, chunk[64];
	size_t len = 0;
	ssize_t n;

	if (!e)
		return NULL;
	ino.i_private = e->data;
	if (e->fops->open && e->fops->open(&ino, &f))
		return NULL;
	/* Small reads, as cat does with a tiny buffer: offsets must hold. */
	while ((n = e->fops->read(&f, chunk, sizeof(chunk), &f.f_pos)) > 0) {
		/* The extra byte leaves room for the terminator written at the end. */
		char *t = realloc(text, len + (size_t)n + 1);

		if (!t)
			abort();
		text = t;
		memcpy(text + len, chunk, (size_t)n);
		len += (size_t)n;
	}
	if (e->fops->release)
		e->fops->release(&ino, &f);
	if (!text)
		text = calloc(1, 1);
	else
		text[len] = '\0';
	return text;
}

/* ---- logger module ----------------------------------------------------------- */

static void log_record(int category, int level, const char *text)
{
	struct hostk_log_line *l;

	if (S.nlog == S.cap_log) {
		size_t cap = S.cap_log ? 2 * S.cap_log : 256;
		struct hostk_log_line *n = realloc(S.log, cap * sizeof(*n));

		if (!n)
			abort();
		S.log = n;
		S.cap_log = cap;
	}
	l = &S.log[S.nlog++];
	l->time_ns = S.now_ns;
	l->category = category;
	l->level = level;
	snprintf(l->text, sizeof(l->text), "%s", text);
	if (getenv("HOSTK_LOG"))
		fprintf(stderr, "[%10.6f] %d/%d %s\n", S.now_ns / 1e9, category, level, l->text);
	/* Called after the line is stored. It gets a pointer into the log array, which a later line
	   may move. */
	if (S.log_sink)
		S.log_sink(S.log_sink_ctx, l);
}

/* Smaller numbers are more severe; a category or level out of range is inactive. */
bool kestlog_level_is_active(struct kestlog_level_mem *mem, int category, int level)
{
	if (category < 0 || category >= KESTLOG_K_CATEGORY_END || level < KESTLOG_LEVEL_ERROR)
		return false;
	return level <= mem->level[category];
}

void kestlog_message(int category, int level, u8 flags, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;

	/* Callers are expected to check the level before they format. The line is recorded even after
	   a violation. */
	if (!kestlog_level_is_active(&kestlog_level_mem, category, level))
		hostk_report_violation("log line of category %d level %d formatted while inactive",
				       category, level);
	if (flags != 0)
		hostk_report_violation("kestlog_message with flags %u", flags);
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (strchr(buf, '\n'))
		hostk_report_violation("kestlog line with a newline: %s", buf);
	log_record(category, level, buf);
}

int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	int level = 4;
	size_t n;

	/* A level prefix is KERN_SOH followed by one digit; without it the level is 4. */
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	n = strlen(buf);
	/* Drops one trailing newline. The return value still counts it, as n was taken before. */
	if (n && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	/* Category -1 marks printk lines, which no level setting filters. */
	log_record(-1, level, buf);
	return (int)n;
}

size_t hostk_log_count(void)
{
	return S.nlog;
}

const struct hostk_log_line *hostk_log_get(size_t i)
{
	return i < S.nlog ? &S.log[i] : NULL;
}

/* Starts at from, so passing the last result plus one finds the next match. */
long hostk_log_find(const char *text, size_t from)
{
	size_t i;

	for (i = from; i < S.nlog; i++)
		if (strstr(S.log[i].text, text))
			return (long)i;
	return -1;
}

void hostk_log_clear(void)
{
	S.nlog = 0;
}

void hostk_log_set_level(int category, int level)
{
	if (category >= 0 && category < KESTLOG_K_CATEGORY_END)
		kestlog_level_mem.level[category] = (s8)level;
}

void hostk_log_set_sink(hostk_log_sink sink, void *ctx)
{
	S.log_sink = sink;
	S.log_sink_ctx = ctx;
}

/* ---- GPIO and their interrupts --------------------------------------------- */

static struct gpio_line *gpio_line(unsigned int gpio, const char *what)
{
	if (gpio >= HOSTK_NGPIO) {
		hostk_report_violation("%s on invalid GPIO %u", what, gpio);
		return NULL;
	}
	return &S.gpio[gpio];
}

int gpio_request(unsigned int gpio, const char *label)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_request");

	if (!l)
		return -EINVAL;
	if (l->requested)
		return -EBUSY;
	l->requested = 1;
	snprintf(l->label, sizeof(l->label), "%s", label ? label : "");
	return 0;
}

void gpio_free(unsigned int gpio)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_free");

	if (!l)
		return;
	if (!l->requested)
		hostk_report_violation("gpio_free of GPIO %u that was not requested", gpio);
	if (l->handler)
		hostk_report_violation("gpio_free of GPIO %u with its interrupt still requested", gpio);
	l->requested = 0;
	l->is_output = 0;
}

/* An unrequested line is reported and still returned, so the call takes effect. */
static struct gpio_line *gpio_owned(unsigned int gpio, const char *what)
{
	struct gpio_line *l = gpio_line(gpio, what);

	if (l && !l->requested)
		hostk_report_violation("%s on GPIO %u that was not requested", what, gpio);
	return l;
}

int gpio_direction_input(unsigned int gpio)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_direction_input");

	if (!l)
		return -EINVAL;
	l->is_output = 0;
	return 0;
}

static void gpio_output_change(struct gpio_line *l, unsigned int gpio, int level)
{
	struct gpio_change *c;

	level = !!level;
	/* Repeats of the same output level are not logged, but the first drive and a switch from input
	   are. */
	if (l->is_output && l->out_level == level && l->nchanges)
		return;
	l->out_level = level;
	c = realloc(l->changes, (l->nchanges + 1) * sizeof(*c));
	if (!c)
		abort();
	l->changes = c;
	l->changes[l->nchanges].time_ns = S.now_ns;
	l->changes[l->nchanges].level = level;
	l->nchanges++;
	if (l->watch)
		l->watch(l->watch_ctx, gpio, level);
}

int gpio_direction_output(unsigned int gpio, int value)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_direction_output");

	if (!l)
		return -EINVAL;
	gpio_output_change(l, gpio, value);
	/* Comes after the change, which needs to see the old direction. */
	l->is_output = 1;
	return 0;
}

int gpio_get_value(unsigned int gpio)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_get_value");

	if (!l)
		return 0;
	return l->is_output ? l->out_level : l->in_level;
}

void gpio_set_value(unsigned int gpio, int value)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_set_value");

	if (!l)
		return;
	if (!l->is_output) {
		/* The level is left unchanged; the line must be made an output first. */
		hostk_report_violation("gpio_set_value on input GPIO %u", gpio);
		return;
	}
	gpio_output_change(l, gpio, value);
}

int gpio_to_irq(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? HOSTK_IRQ_BASE + (int)gpio : -EINVAL;
}

static struct gpio_line *irq_line(unsigned int irq, const char *what)
{
	if (irq < HOSTK_IRQ_BASE || irq >= HOSTK_IRQ_BASE + HOSTK_NGPIO) {
		hostk_report_violation("%s on unknown interrupt %u", what, irq);
		return NULL;
	}
	return &S.gpio[irq - HOSTK_IRQ_BASE];
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		void *dev_id)
{
	struct gpio_line *l = irq_line(irq, "request_irq");

	check_may_sleep("request_irq()");
	if (!l)
		return -EINVAL;
	if (l->handler)
		return -EBUSY;
	l->handler = handler;
	l->dev_id = dev_id;
	l->irqflags = flags;
	/* The new handler starts enabled, whatever depth the last one left. */
	l->irq_disabled = 0;
	return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
	struct gpio_line *l = irq_line(irq, "free_irq");

	check_may_sleep("free_irq()");
	if (!l)
		return;
	if (!l->handler || l->dev_id != dev_id)
		hostk_report_violation("free_irq of interrupt %u not requested with this dev_id", irq);
	l->handler = NULL;
	l->dev_id = NULL;
}

void disable_irq_nosync(unsigned int irq)
{
	/* Disables nest; enable_irq takes back one level at a time. */
	struct gpio_line *l = irq_line(irq, "disable_irq");

	if (l)
		l->irq_disabled++;
}

void disable_irq(unsigned int irq)
{
	if (S.ctx == CTX_HARDIRQ)
		hostk_report_violation("disable_irq from hard irq context waits for itself");
	disable_irq_nosync(irq);
}

void enable_irq(unsigned int irq)
{
	struct gpio_line *l = irq_line(irq, "enable_irq");

	if (!l)
		return;
	if (l->irq_disabled == 0)
		hostk_report_violation("unbalanced enable_irq of interrupt %u", irq);
	else
		l->irq_disabled--;
}

/* Plays the outside world on an input line. The level is stored first, and the handler is called
   only for a real change on an input with an enabled handler and a matching trigger. An edge that
   finds the interrupt disabled is lost. */
void hostk_gpio_drive(unsigned int gpio, int level)
{
	struct gpio_line *l = gpio_line(gpio, "hostk_gpio_drive");
	struct ctx_save cs;
	int old, edge_ok;

	if (!l)
		return;
	level = !!level;
	old = l->in_level;
	l->in_level = level;
	if (old == level || l->is_output || !l->handler || l->irq_disabled)
		return;
	edge_ok = (level && (l->irqflags & IRQF_TRIGGER_RISING)) ||
		  (!level && (l->irqflags & IRQF_TRIGGER_FALLING));
	if (!edge_ok)
		return;
	l->nirqs++;
	cs = ctx_enter(CTX_HARDIRQ, 1);
	l->handler(HOSTK_IRQ_BASE + (int)gpio, l->dev_id);
	ctx_leave(cs, 1, "interrupt handler");
	/* Runs the work the handler queued, unless advance_to is active and will do so. */
	if (!S.in_run)
		hostk_run_work();
}

int hostk_gpio_level(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? gpio_get_value(gpio) : -1;
}

int hostk_gpio_is_output(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO && S.gpio[gpio].is_output;
}

const char *hostk_gpio_label(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO && S.gpio[gpio].requested ? S.gpio[gpio].label : NULL;
}

size_t hostk_gpio_change_count(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? S.gpio[gpio].nchanges : 0;
}

int hostk_gpio_change(unsigned int gpio, size_t i, uint64_t *time_ns, int *level)
{
	if (gpio >= HOSTK_NGPIO || i >= S.gpio[gpio].nchanges)
		return -1;
	*time_ns = S.gpio[gpio].changes[i].time_ns;
	*level = S.gpio[gpio].changes[i].level;
	return 0;
}

void hostk_gpio_watch(unsigned int gpio, hostk_gpio_watch_fn fn, void *ctx)
{
	if (gpio < HOSTK_NGPIO) {
		S.gpio[gpio].watch = fn;
		S.gpio[gpio].watch_ctx = ctx;
	}
}

size_t hostk_gpio_irq_count(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? S.gpio[gpio].nirqs : 0;
}

/* ---- reset ------------------------------------------------------------------- */

void hostk_reset(void)
{
	struct serio *p, *pn;
	struct action *a, *an;
	struct devnode_entry *e, *en;
	int i;

	/* Frees what the simulation allocated itself. Drivers, timers, input devices and kmalloc
	   blocks belong to the code under test and are only forgotten by the memset. */
	for (p = S.ports; p; p = pn) {
		pn = p->hostk_next;
		free(p);
	}
	for (a = S.actions; a; a = an) {
		an = a->next;
		free(a);
	}
	for (e = S.nodes; e; e = en) {
		en = e->next;
		free(e);
	}
	hostk_clear_violations();
	/* Has to come before the memset, which wipes the pointers. */
	for (i = 0; i < HOSTK_NGPIO; i++)
		free(S.gpio[i].changes);
	free(S.events);
	free(S.log);
	memset(&S, 0, sizeof(S));
	hostk_hz = 100;
	S.ncpus = 1;
	S.jiffies_start = HOSTK_INITIAL_JIFFIES;
	/* Any fixed wall time works; this one is a Tuesday in 2026. */
	S.wall_base_us = 1766000000LL * 1000000LL;
	/* Needs the start value set above, so it comes after it. */
	update_jiffies();
	/* Opens all categories at the level EDEBUG. */
	for (i = 0; i < KESTLOG_K_CATEGORY_END; i++)
		kestlog_level_mem.level[i] = KESTLOG_LEVEL_EDEBUG;
}
