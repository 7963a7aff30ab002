/*
 * What the pieces of the host kernel simulation share among themselves and
 * nothing else sees: the execution context of the one simulated CPU, the
 * failure injectors, the event loop's state, and the reset hooks.
 */
#ifndef HOSTK_CORE_H
#define HOSTK_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "hostk.h"

/* Timer callbacks run as softirq, serio bytes, hrtimers and interrupt
 * handlers as hard irq, work items and test calls as process context. */
enum hostk_ctx { CTX_PROCESS, CTX_SOFTIRQ, CTX_HARDIRQ };

struct hostk_cpu {
	enum hostk_ctx ctx;
	int irq_depth;
	int preempt_depth;
};
extern struct hostk_cpu hostk_cpu;

struct hostk_ctx_save {
	enum hostk_ctx ctx;
	int irq, preempt;
};
struct hostk_ctx_save hostk_ctx_enter(enum hostk_ctx ctx, int irqs_off);
/* Reports a callback that returned with irqs or preemption still off. */
void hostk_ctx_leave(struct hostk_ctx_save s, int irqs_off, const char *what);
int hostk_atomic_now(void);
void hostk_check_may_sleep(const char *what);

/* The next `skip` calls succeed, then `count` fail (count < 0: all). */
struct hostk_injector {
	int skip;
	int count;
};
/* Whether this call is one of the injected failures. */
int hostk_inject(struct hostk_injector *in);
void hostk_inject_set(struct hostk_injector *in, int skip, int count);

/* Whether the event loop is running: entry points called from inside it
 * leave the queued work to the loop instead of running it themselves. */
int hostk_in_run(void);
/* Runs the queued work unless the event loop will. */
void hostk_run_work_outside_loop(void);
/* A monotonic sequence number: ties at one instant run in arming order. */
unsigned long long hostk_next_seq(void);

/* Freeing memory that a pending timer or queued work item lives in is a
 * use-after-free waiting for the next tick. */
void hostk_time_check_free(const char *p, size_t n);
void hostk_work_check_free(const char *p, size_t n);

/* A register block at a physical address: accesses of n bytes at an offset
 * into it. The models register at reset. */
struct hostk_mmio_ops {
	void (*read)(void *ctx, uint32_t off, uint8_t *data, size_t n);
	void (*write)(void *ctx, uint32_t off, const uint8_t *data, size_t n);
};
void hostk_mmio_register(uint32_t phys, uint32_t size, const struct hostk_mmio_ops *ops, void *ctx);
/* A bus master's access (the DMA engine): coherent memory or a register
 * block. 0, or -1 when nothing answers at that address. */
int hostk_bus_read(uint32_t addr, void *buf, size_t n);
int hostk_bus_write(uint32_t addr, const void *buf, size_t n);
/* Coherent DMA memory at a bus address, NULL outside every block. */
void *hostk_dma_find(uint32_t bus, size_t n);
/* A peripheral's DMA request line rose. */
void hostk_edma_event(unsigned int event);
/* Host CPU time of this thread, for the work figures. */
uint64_t hostk_cpu_ns(void);
/* The latency of the next event of a kind (see hostk_set_latency). */
uint64_t hostk_latency_draw(enum hostk_latency_kind kind, unsigned int line, uint64_t due_ns);

/* Removing a device takes its sysfs directory with the nodes of every
 * child still in it; the children themselves stay registered. */
struct device;
void hostk_input_parent_removed(const struct device *parent);

/* Each part drops its state; hostk_reset() calls them all. */
void hostk_violations_reset(void);
void hostk_cpu_reset(void);
void hostk_slab_reset(void);
void hostk_time_reset(void);
void hostk_work_reset(void);
void hostk_of_reset(void);
void hostk_firmware_reset(void);
void hostk_uaccess_reset(void);
void hostk_serio_reset(void);
void hostk_input_reset(void);
void hostk_kest_utils_reset(void);
void hostk_kestlog_reset(void);
void hostk_gpio_reset(void);
void hostk_io_reset(void);
void hostk_dma_reset(void);
void hostk_edma_reset(void);
void hostk_soc_reset(void);
void hostk_latency_reset(void);
void hostk_trace_reset(void);

#endif
