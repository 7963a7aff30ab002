/*
 * kmalloc and kfree with the checks a debugging kernel makes (a sleeping
 * allocation in atomic context, freeing what kmalloc did not hand out,
 * freeing memory that still holds a pending timer or queued work), a count
 * of live blocks for leak checks, and failure injection.
 */
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/slab.h>

#include "hostk_core.h"

static size_t kmalloc_live;
static struct hostk_injector fail_kmalloc;

#define KMALLOC_MAGIC 0x6b6d616cu

struct kmalloc_hdr {
	size_t size;
	unsigned int magic;
	unsigned int pad;
} __attribute__((aligned(16)));

void *kmalloc(size_t size, gfp_t flags)
{
	struct kmalloc_hdr *h;

	if (flags & __GFP_WAIT)
		hostk_check_may_sleep("kmalloc(GFP_KERNEL)");
	if (hostk_inject(&fail_kmalloc))
		return NULL;
	h = malloc(sizeof(*h) + size);
	if (!h)
		return NULL;
	h->size = size;
	h->magic = KMALLOC_MAGIC;
	if (flags & __GFP_ZERO)
		memset(h + 1, 0, size);
	kmalloc_live++;
	return h + 1;
}

void kfree(const void *ptr)
{
	struct kmalloc_hdr *h;

	if (!ptr)
		return;
	h = (struct kmalloc_hdr *)ptr - 1;
	if (h->magic != KMALLOC_MAGIC) {
		hostk_report_violation("kfree of memory not from kmalloc");
		return;
	}
	hostk_time_check_free(ptr, h->size);
	hostk_work_check_free(ptr, h->size);
	h->magic = 0;
	kmalloc_live--;
	free(h);
}

size_t hostk_kmalloc_live(void)
{
	return kmalloc_live;
}

void hostk_fail_kmalloc(int skip, int count)
{
	hostk_inject_set(&fail_kmalloc, skip, count);
}


void hostk_slab_reset(void)
{
	kmalloc_live = 0;
	memset(&fail_kmalloc, 0, sizeof(fail_kmalloc));
}
