/*
 * Host stand-in for work queues. Queued work runs in process context in
 * FIFO order once the event that queued it has finished.
 */
#ifndef HOSTK_LINUX_WORKQUEUE_H
#define HOSTK_LINUX_WORKQUEUE_H
#include <linux/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	work_func_t func;
	int hostk_pending;
	struct work_struct *hostk_next;
	struct workqueue_struct *hostk_wq;
};

struct workqueue_struct;

#define INIT_WORK(w, f) do { (w)->func = (f); (w)->hostk_pending = 0; (w)->hostk_next = NULL; } while (0)

bool schedule_work(struct work_struct *work);
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool flush_work(struct work_struct *work);
struct workqueue_struct *alloc_ordered_workqueue(const char *fmt, unsigned int flags, ...);
void flush_workqueue(struct workqueue_struct *wq);
void destroy_workqueue(struct workqueue_struct *wq);
#define WQ_MEM_RECLAIM 0x8u
#endif
