/*
 * Coherent DMA memory. Each block gets a bus address of its own in a window
 * where no register block lives, so the DMA engine can tell memory from
 * registers; blocks come back filled with a pattern, not zeros, so a driver
 * relying on zeroed memory it did not clear shows. Counted for leak checks,
 * failures injectable like kmalloc.
 */
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/dma-mapping.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

#define DMA_WINDOW 0x80000000u

struct dma_block {
	void *cpu;
	uint32_t bus;
	size_t size;
	struct dma_block *next;
};

static struct {
	struct dma_block *blocks;
	uint32_t next_bus;
	size_t live;
	struct hostk_injector fail;
} D;

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t flags)
{
	struct dma_block *b;

	if (flags & __GFP_WAIT)
		hostk_check_may_sleep("dma_alloc_coherent(GFP_KERNEL)");
	if (!size || hostk_inject(&D.fail))
		return NULL;
	b = calloc(1, sizeof(*b));
	if (!b)
		abort();
	b->cpu = malloc(size);
	if (!b->cpu)
		abort();
	memset(b->cpu, 0xa5, size);
	if (!D.next_bus)
		D.next_bus = DMA_WINDOW;
	b->bus = D.next_bus;
	b->size = size;
	/* A gap between blocks, so an overrun hits nothing. */
	D.next_bus += (uint32_t)((size + 0x1000 + 0xfff) & ~(size_t)0xfff);
	b->next = D.blocks;
	D.blocks = b;
	D.live++;
	*handle = b->bus;
	return b->cpu;
}

void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle)
{
	struct dma_block **pp;

	for (pp = &D.blocks; *pp; pp = &(*pp)->next) {
		struct dma_block *b = *pp;

		if (b->cpu == cpu_addr) {
			if (b->bus != handle || b->size != size)
				hostk_report_violation("dma_free_coherent with handle 0x%08x size %zu, allocated as 0x%08x size %zu",
						       handle, size, b->bus, b->size);
			*pp = b->next;
			free(b->cpu);
			free(b);
			D.live--;
			return;
		}
	}
	hostk_report_violation("dma_free_coherent of memory dma_alloc_coherent did not return");
}

void *hostk_dma_find(uint32_t bus, size_t n)
{
	struct dma_block *b;

	for (b = D.blocks; b; b = b->next)
		if (bus >= b->bus && (uint64_t)bus + n <= (uint64_t)b->bus + b->size)
			return (char *)b->cpu + (bus - b->bus);
	return NULL;
}

size_t hostk_dma_live(void)
{
	return D.live;
}

void hostk_fail_dma_alloc(int skip, int count)
{
	hostk_inject_set(&D.fail, skip, count);
}

void hostk_dma_reset(void)
{
	struct dma_block *b, *bn;

	for (b = D.blocks; b; b = bn) {
		bn = b->next;
		free(b->cpu);
		free(b);
	}
	memset(&D, 0, sizeof(D));
}
