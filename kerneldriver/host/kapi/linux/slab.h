/*
 * Host stand-in for <linux/slab.h>. Every allocation is counted so tests
 * can assert that unload leaves nothing behind; failures can be injected
 * (hostk_fail_kmalloc). An allocation that may sleep (GFP_KERNEL) from an
 * atomic section is reported as a fault.
 */
#ifndef HOSTK_LINUX_SLAB_H
#define HOSTK_LINUX_SLAB_H
#include <linux/types.h>

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_ZERO 0x8000u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_KERNEL (__GFP_WAIT | 0x40u | 0x80u)
#define GFP_NOWAIT 0u

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);
static inline void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}
#endif
