/* One simulated processor: ordering against the DMA engine and interrupts
 * needs only the compiler to keep the order. */
#ifndef HOSTK_ASM_BARRIER_H
#define HOSTK_ASM_BARRIER_H
#include <linux/compiler.h>
#define mb() barrier()
#define rmb() barrier()
#define wmb() barrier()
#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#endif
