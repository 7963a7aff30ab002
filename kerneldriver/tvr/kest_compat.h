/*
 * The modules are written against the boards' 3.16 kernel. This header maps
 * the few interfaces that changed later, so the same sources also build as
 * real modules against current kernels:
 *
 *  - timers: 3.16 passes an unsigned long to the callback; from 4.15 the
 *    callback gets the timer_list. kest_timer_t carries the old-style
 *    function and data and trampolines on new kernels.
 *  - the wall clock: do_gettimeofday() is gone since 5.0.
 *  - proc entries take struct proc_ops since 5.6; PDE_DATA became
 *    pde_data in 5.17.
 */
#ifndef KEST_COMPAT_H
#define KEST_COMPAT_H

#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/timer.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
#include <linux/time.h>
#else
#include <linux/timekeeping.h>
#include <linux/math64.h>
#endif

typedef void (*kest_timer_fn)(unsigned long data);

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 15, 0)

typedef struct timer_list kest_timer_t;

static inline void kest_timer_init(kest_timer_t *t, kest_timer_fn fn, unsigned long data)
{
	setup_timer(t, fn, data);
}

static inline void kest_timer_set_fn(kest_timer_t *t, kest_timer_fn fn)
{
	t->function = fn;
}

#define kest_timer_mod(t, expires) mod_timer((t), (expires))
#define kest_timer_del(t) del_timer(t)
#define kest_timer_del_sync(t) del_timer_sync(t)
#define kest_timer_pending(t) timer_pending(t)

#else

typedef struct {
	struct timer_list timer;
	kest_timer_fn fn;
	unsigned long data;
} kest_timer_t;

static inline void kest_timer_trampoline(struct timer_list *tl)
{
	kest_timer_t *t = from_timer(t, tl, timer);

	t->fn(t->data);
}

static inline void kest_timer_init(kest_timer_t *t, kest_timer_fn fn, unsigned long data)
{
	t->fn = fn;
	t->data = data;
	timer_setup(&t->timer, kest_timer_trampoline, 0);
}

static inline void kest_timer_set_fn(kest_timer_t *t, kest_timer_fn fn)
{
	t->fn = fn;
}

#define kest_timer_mod(t, expires) mod_timer(&(t)->timer, (expires))
#define kest_timer_del(t) del_timer(&(t)->timer)
#define kest_timer_del_sync(t) del_timer_sync(&(t)->timer)
#define kest_timer_pending(t) timer_pending(&(t)->timer)

#endif

/* Wall-clock seconds and microseconds. */
static inline void kest_get_walltime(u32 *sec_mod2000, u32 *usec)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
	struct timeval tv;

	do_gettimeofday(&tv);
	*sec_mod2000 = (u32)tv.tv_sec % 2000;
	*usec = (u32)tv.tv_usec;
#else
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	div_u64_rem((u64)ts.tv_sec, 2000, sec_mod2000);
	*usec = (u32)(ts.tv_nsec / 1000);
#endif
}

/* Microseconds of the wall clock, seconds taken modulo 1024: the headset
 * driver's clock, which wraps at 1,024,000,000. */
static inline u32 kest_us_clock_mod1024(void)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
	struct timeval tv;

	do_gettimeofday(&tv);
	return ((u32)tv.tv_sec & 1023u) * 1000000u + (u32)tv.tv_usec;
#else
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	return ((u32)ts.tv_sec & 1023u) * 1000000u + (u32)(ts.tv_nsec / 1000);
#endif
}

/* READ_ONCE/WRITE_ONCE arrived in 3.19; 3.16 has ACCESS_ONCE. */
#ifndef READ_ONCE
#define READ_ONCE(x) ACCESS_ONCE(x)
#define WRITE_ONCE(x, v) (ACCESS_ONCE(x) = (v))
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
#define kest_pde_data(inode) pde_data(inode)
#else
#define kest_pde_data(inode) PDE_DATA(inode)
#endif

/* A seq_file proc table whose open is open_fn. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define KEST_SEQ_PROC_OPS(name, open_fn)		\
	static const struct proc_ops name = {		\
		.proc_open = open_fn,			\
		.proc_read = seq_read,			\
		.proc_lseek = seq_lseek,		\
		.proc_release = single_release,		\
	}
#else
#define KEST_SEQ_PROC_OPS(name, open_fn)		\
	static const struct file_operations name = {	\
		.owner = THIS_MODULE,			\
		.open = open_fn,			\
		.read = seq_read,			\
		.llseek = seq_lseek,			\
		.release = single_release,		\
	}
#endif

#endif
