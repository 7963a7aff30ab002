/*
 * Taking a lock does not spin: it disables interrupts, then preemption, and raises a count.
 */
#ifndef HOSTK_LINUX_SPINLOCK_H
#define HOSTK_LINUX_SPINLOCK_H
#include <linux/irqflags.h>
#include <linux/preempt.h>
typedef struct {
	int locked;
} spinlock_t;
#define DEFINE_SPINLOCK(x) spinlock_t x = { 0 }
#define spin_lock_init(l) ((l)->locked = 0)
#define spin_lock_irqsave(l, f) do { local_irq_save(f); preempt_disable(); (l)->locked++; } while (0)
/* Unwinds in reverse order; f must come from the matching lock call, as it sets the interrupt
   depth. */
#define spin_unlock_irqrestore(l, f) do { (l)->locked--; preempt_enable(); local_irq_restore(f); } while (0)
#endif
