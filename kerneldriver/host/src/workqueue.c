/*
 * Work items and work queues: one FIFO across all queues, run by the event
 * loop after each event and by hostk_run_work(). With more than one CPU
 * (hostk_set_cpus) the system queue gives up its order, as on SMP.
 * Flushing and cancelling check that the caller may sleep.
 */
#include <stdio.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

#define MAX_WQ_STATS 8

struct wq_stats {
	char name[64];
	uint64_t runs, cpu_ns;
	int held;
};

static struct {
	struct work_struct *head, *tail;
	int ncpus;
	struct workqueue_struct *live[MAX_WQ_STATS];
	struct wq_stats stats[MAX_WQ_STATS];
} W;

static struct wq_stats *stats_for(const char *name)
{
	int i;

	for (i = 0; i < MAX_WQ_STATS; i++) {
		if (!W.stats[i].name[0])
			snprintf(W.stats[i].name, sizeof(W.stats[i].name), "%s", name);
		if (!strcmp(W.stats[i].name, name))
			return &W.stats[i];
	}
	return NULL;
}

static int wq_live(const struct workqueue_struct *wq)
{
	int i;

	for (i = 0; i < MAX_WQ_STATS; i++)
		if (W.live[i] == wq)
			return 1;
	return 0;
}

void hostk_workqueue_stats(const char *name, uint64_t *runs, uint64_t *cpu_ns)
{
	struct wq_stats *s = stats_for(name);

	*runs = s ? s->runs : 0;
	*cpu_ns = s ? s->cpu_ns : 0;
}

void hostk_set_cpus(int n)
{
	W.ncpus = n;
}

struct workqueue_struct {
	char name[64];
};

static bool work_enqueue(struct work_struct *work, struct workqueue_struct *wq)
{
	if (!work->func)
		hostk_report_violation("queueing a work item without a function");
	if (work->hostk_pending)
		return false;
	work->hostk_pending = 1;
	work->hostk_wq = wq;
	work->hostk_next = NULL;
	if (W.tail)
		W.tail->hostk_next = work;
	else
		W.head = work;
	W.tail = work;
	return true;
}

static int work_unlink(struct work_struct *work)
{
	struct work_struct **pp, *prev = NULL;

	for (pp = &W.head; *pp; prev = *pp, pp = &(*pp)->hostk_next) {
		if (*pp == work) {
			*pp = work->hostk_next;
			if (W.tail == work)
				W.tail = prev;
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
	if (!wq_live(wq)) {
		hostk_report_violation("queue_work on a work queue that does not exist");
		return false;
	}
	return work_enqueue(work, wq);
}

/*
 * The next work item to run. One CPU runs every queue in FIFO order. With
 * more, items of the system queue that are pending at the same time run
 * on whichever CPU gets them first, in any order: the newest is taken
 * first here, the order most likely to show a reliance on FIFO. Ordered
 * queues keep FIFO on any CPU count.
 */
static int held(const struct work_struct *w)
{
	struct wq_stats *s;

	if (!w->hostk_wq)
		return 0;
	s = stats_for(w->hostk_wq->name);
	return s && s->held;
}

void hostk_workqueue_hold(const char *name, int hold)
{
	struct wq_stats *s = stats_for(name);

	if (s)
		s->held = hold;
	if (!hold)
		hostk_run_work_outside_loop();
}

/* Items of a held queue wait; the others keep their order. */
static struct work_struct *next_work(void)
{
	struct work_struct *w, *newest = NULL;

	if (W.ncpus > 1) {
		for (w = W.head; w; w = w->hostk_next)
			if (!w->hostk_wq)
				newest = w;
		if (newest)
			return newest;
	}
	for (w = W.head; w && held(w); w = w->hostk_next)
		;
	return w;
}

static int run_one_work(void)
{
	struct work_struct *w = next_work();
	struct hostk_ctx_save cs;
	struct wq_stats *st = NULL;
	uint64_t t0 = 0;

	if (!w)
		return 0;
	if (w->hostk_wq) {
		st = stats_for(w->hostk_wq->name);
		t0 = hostk_cpu_ns();
	}
	work_unlink(w);
	cs = hostk_ctx_enter(CTX_PROCESS, 0);
	hostk_cpu.irq_depth = 0;
	hostk_cpu.preempt_depth = 0;
	/* The item may free itself: nothing touches w after the call. */
	w->func(w);
	if (st) {
		st->runs++;
		st->cpu_ns += hostk_cpu_ns() - t0;
	}
	if (hostk_cpu.irq_depth || hostk_cpu.preempt_depth)
		hostk_report_violation("work item returned with interrupts or preemption disabled");
	hostk_cpu.ctx = cs.ctx;
	hostk_cpu.irq_depth = cs.irq;
	hostk_cpu.preempt_depth = cs.preempt;
	return 1;
}

void hostk_run_work(void)
{
	while (run_one_work())
		;
}

bool cancel_work_sync(struct work_struct *work)
{
	hostk_check_may_sleep("cancel_work_sync()");
	return work_unlink(work);
}

bool flush_work(struct work_struct *work)
{
	bool was = work->hostk_pending;

	hostk_check_may_sleep("flush_work()");
	while (work->hostk_pending && run_one_work())
		;
	return was;
}

struct workqueue_struct *alloc_ordered_workqueue(const char *fmt, unsigned int flags, ...)
{
	struct workqueue_struct *wq = kzalloc(sizeof(*wq), GFP_KERNEL);

	int i;

	if (!wq)
		return NULL;
	snprintf(wq->name, sizeof(wq->name), "%s", fmt);
	for (i = 0; i < MAX_WQ_STATS && W.live[i]; i++)
		;
	if (i < MAX_WQ_STATS)
		W.live[i] = wq;
	return wq;
}

static int wq_has_pending(struct workqueue_struct *wq)
{
	struct work_struct *w;

	for (w = W.head; w; w = w->hostk_next)
		if (w->hostk_wq == wq)
			return 1;
	return 0;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_stats *s = stats_for(wq->name);

	hostk_check_may_sleep("flush_workqueue()");
	/* A flush waits for the queue's items, held or not. */
	if (s)
		s->held = 0;
	while (wq_has_pending(wq) && run_one_work())
		;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	int i;

	flush_workqueue(wq);
	for (i = 0; i < MAX_WQ_STATS; i++)
		if (W.live[i] == wq)
			W.live[i] = NULL;
	kfree(wq);
}

void hostk_work_check_free(const char *p, size_t n)
{
	struct work_struct *w;

	for (w = W.head; w; w = w->hostk_next)
		if ((const char *)w >= p && (const char *)w < p + n)
			hostk_report_violation("kfree of memory holding a queued work item");
}

void hostk_work_reset(void)
{
	memset(&W, 0, sizeof(W));
	W.ncpus = 1;
}

