/*
 * Host stand-in for coherent DMA memory. Blocks get bus addresses in a
 * window of their own, so the DMA engine model can find them again; they
 * are counted for leak checks and their allocation can be made to fail
 * (hostk_fail_dma_alloc), like kmalloc.
 */
#ifndef HOSTK_LINUX_DMA_MAPPING_H
#define HOSTK_LINUX_DMA_MAPPING_H
#include <linux/types.h>
#include <linux/slab.h>


struct device;

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t flags);
void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t handle);
#endif
