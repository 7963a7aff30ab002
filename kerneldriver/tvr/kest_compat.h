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

/* READ_ONCE/WRITE_ONCE arrived in 3.19; 3.16 has ACCESS_ONCE. */
#ifndef READ_ONCE
#define READ_ONCE(x) ACCESS_ONCE(x)
#define WRITE_ONCE(x, v) (ACCESS_ONCE(x) = (v))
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

/*
 * The AM335x key matrix scanner drives the boards' private EDMA interface
 * and the OMAP dual-mode timer interface. Both left the kernel's API after
 * 3.16: the EDMA calls went with the move to the dmaengine driver, the
 * timer calls became private to the clocksource driver. Where they exist
 * (the boards' kernel: CONFIG_TI_PRIV_EDMA and CONFIG_OMAP_DM_TIMER) the
 * kest_ names below are those calls. Elsewhere they are stand-ins that
 * fail, KEST_HAVE_AM335X_DMA is 0, and the scanner refuses to start before
 * it touches any hardware, yet still compiles in full.
 */
#if defined(CONFIG_TI_PRIV_EDMA) && defined(CONFIG_OMAP_DM_TIMER) && \
	LINUX_VERSION_CODE < KERNEL_VERSION(4, 5, 0)

#include <linux/platform_data/edma.h>
#include <plat/dmtimer.h>

#define KEST_HAVE_AM335X_DMA 1

#define kest_edma_alloc_channel edma_alloc_channel
#define kest_edma_free_channel edma_free_channel
#define kest_edma_alloc_slot edma_alloc_slot
#define kest_edma_free_slot edma_free_slot
#define kest_edma_alloc_cont_slots edma_alloc_cont_slots
#define kest_edma_free_cont_slots edma_free_cont_slots
#define kest_edma_write_slot edma_write_slot
#define kest_edma_link edma_link
#define kest_edma_get_position edma_get_position
#define kest_edma_start edma_start
#define kest_edma_stop edma_stop

#define kest_dm_timer_request_by_node omap_dm_timer_request_by_node
#define kest_dm_timer_free omap_dm_timer_free
#define kest_dm_timer_enable omap_dm_timer_enable
#define kest_dm_timer_disable omap_dm_timer_disable
#define kest_dm_timer_get_fclk omap_dm_timer_get_fclk
#define kest_dm_timer_set_source omap_dm_timer_set_source
#define kest_dm_timer_start omap_dm_timer_start
#define kest_dm_timer_stop omap_dm_timer_stop
#define kest_dm_timer_trigger omap_dm_timer_trigger
#define kest_dm_timer_set_load omap_dm_timer_set_load
#define kest_dm_timer_set_prescaler omap_dm_timer_set_prescaler
#define kest_dm_timer_set_int_enable omap_dm_timer_set_int_enable
#define kest_dm_timer_set_int_disable omap_dm_timer_set_int_disable
#define kest_dm_timer_write_status omap_dm_timer_write_status

#else

#include <linux/errno.h>
#include <linux/types.h>
#include <linux/bitops.h>
#include <linux/clk.h>
#include <linux/of.h>

#define KEST_HAVE_AM335X_DMA 0

struct edmacc_param {
	u32 opt;
	u32 src;
	u32 a_b_cnt;
	u32 dst;
	u32 src_dst_bidx;
	u32 link_bcntrld;
	u32 src_dst_cidx;
	u32 ccnt;
} __packed;

#define SYNCDIM BIT(2)
#define EDMA_TCC(t) ((t) << 12)
#define TCINTEN BIT(20)
#define TCCHEN BIT(22)
#define ITCCHEN BIT(23)
#define EDMA_DMA_COMPLETE 1
#define EDMA_CTLR(i) ((i) >> 16)
#define EDMA_CHAN_SLOT(i) ((i) & 0xffff)
#define EDMA_CHANNEL_ANY -1
#define EDMA_SLOT_ANY -1
#define EDMA_CONT_PARAMS_ANY 1001
#define EVENTQ_DEFAULT -1
#define OMAP_TIMER_SRC_SYS_CLK 0x00
#define OMAP_TIMER_INT_MATCH (1 << 0)
#define OMAP_TIMER_INT_OVERFLOW (1 << 1)
#define OMAP_TIMER_INT_CAPTURE (1 << 2)

struct omap_dm_timer;

static inline int kest_edma_alloc_channel(int channel,
					  void (*callback)(unsigned int, u16, void *),
					  void *data, int eventq_no)
{
	return -ENODEV;
}
static inline void kest_edma_free_channel(unsigned int channel) {}
static inline int kest_edma_alloc_slot(unsigned int ctlr, int slot) { return -ENODEV; }
static inline void kest_edma_free_slot(unsigned int slot) {}
static inline int kest_edma_alloc_cont_slots(unsigned int ctlr, unsigned int id, int slot,
					     int count)
{
	return -ENODEV;
}
static inline int kest_edma_free_cont_slots(unsigned int slot, int count) { return 0; }
static inline void kest_edma_write_slot(unsigned int slot, const struct edmacc_param *p) {}
static inline void kest_edma_link(unsigned int from, unsigned int to) {}
static inline dma_addr_t kest_edma_get_position(unsigned int slot, bool dst) { return 0; }
static inline int kest_edma_start(unsigned int channel) { return -ENODEV; }
static inline void kest_edma_stop(unsigned int channel) {}

static inline struct omap_dm_timer *kest_dm_timer_request_by_node(struct device_node *np)
{
	return NULL;
}
static inline int kest_dm_timer_free(struct omap_dm_timer *t) { return -ENODEV; }
static inline void kest_dm_timer_enable(struct omap_dm_timer *t) {}
static inline void kest_dm_timer_disable(struct omap_dm_timer *t) {}
static inline struct clk *kest_dm_timer_get_fclk(struct omap_dm_timer *t) { return NULL; }
static inline int kest_dm_timer_set_source(struct omap_dm_timer *t, int s) { return -ENODEV; }
static inline int kest_dm_timer_start(struct omap_dm_timer *t) { return -ENODEV; }
static inline int kest_dm_timer_stop(struct omap_dm_timer *t) { return -ENODEV; }
static inline int kest_dm_timer_trigger(struct omap_dm_timer *t) { return -ENODEV; }
static inline int kest_dm_timer_set_load(struct omap_dm_timer *t, int ar, unsigned int v)
{
	return -ENODEV;
}
static inline int kest_dm_timer_set_prescaler(struct omap_dm_timer *t, int p) { return -ENODEV; }
static inline int kest_dm_timer_set_int_enable(struct omap_dm_timer *t, unsigned int v)
{
	return -ENODEV;
}
static inline int kest_dm_timer_set_int_disable(struct omap_dm_timer *t, u32 m) { return -ENODEV; }
static inline int kest_dm_timer_write_status(struct omap_dm_timer *t, unsigned int v)
{
	return -ENODEV;
}

#endif

#endif
