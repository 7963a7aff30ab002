/*
 * Memory-mapped I/O: ioremap hands out a cookie range per mapping, and each
 * readl/writel through it is turned back into a physical address and sent
 * to the register block registered there. Accesses through an unmapped or
 * released cookie, misaligned ones and mappings no block claims are faults
 * of the driver; live mappings are counted for leak checks.
 */
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/io.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

/* Routes register accesses to device models by physical address. Models claim ranges with
   hostk_mmio_register(); ioremap() then allocates a host buffer whose addresses serve as the
   cookie range. hostk_mmio_read() and hostk_mmio_write() use resolve() to turn a cookie back into
   a physical address and its block, while the bus functions take the address directly and try
   coherent DMA memory first. Everything hangs off M, so after hostk_io_reset() the blocks must be
   registered again. */
#define MAX_BLOCKS 32

struct block {
	uint32_t phys, size;
	const struct hostk_mmio_ops *ops;
	void *ctx;
};

struct mapping {
	/* Host memory that holds no register contents; only its address range matters, and being
	   allocated keeps live mappings from overlapping. */
	char *cookie;
	uint32_t phys, size;
	struct mapping *next;
};

static struct {
	struct block blocks[MAX_BLOCKS];
	int nblocks;
	struct mapping *maps;
	size_t live;
	struct hostk_injector fail_ioremap;
} M;

/* Keeps the ops and ctx pointers, so both must stay valid until the reset. One block more than
   MAX_BLOCKS aborts. */
void hostk_mmio_register(uint32_t phys, uint32_t size, const struct hostk_mmio_ops *ops, void *ctx)
{
	if (M.nblocks == MAX_BLOCKS)
		abort();
	M.blocks[M.nblocks].phys = phys;
	M.blocks[M.nblocks].size = size;
	M.blocks[M.nblocks].ops = ops;
	M.blocks[M.nblocks].ctx = ctx;
	M.nblocks++;
}

static struct block *block_at(uint32_t phys, size_t n)
{
	int i;

	for (i = 0; i < M.nblocks; i++) {
		struct block *b = &M.blocks[i];

		/* The whole access must fit in one block. The ends are summed in 64 bits because
		   0xfffffff0 + 0x20 would wrap to 0x10 in 32 bits and seem to fit. */
		if (phys >= b->phys && (uint64_t)phys + n <= (uint64_t)b->phys + b->size)
			return b;
	}
	return NULL;
}

void __iomem *ioremap(phys_addr_t phys, size_t size)
{
	struct mapping *m;

	/* An injected failure returns before the address check, so it is not reported as a driver
	   fault. */
	if (hostk_inject(&M.fail_ioremap))
		return NULL;
	if (!size || !block_at(phys, size)) {
		hostk_report_violation("ioremap of 0x%08x size 0x%zx: no device there", phys, size);
		return NULL;
	}
	m = calloc(1, sizeof(*m));
	if (!m)
		abort();
	m->cookie = calloc(1, size);
	if (!m->cookie)
		abort();
	m->phys = phys;
	m->size = (uint32_t)size;
	m->next = M.maps;
	M.maps = m;
	M.live++;
	return m->cookie;
}

void iounmap(volatile void __iomem *addr)
{
	struct mapping **pp;

	for (pp = &M.maps; *pp; pp = &(*pp)->next) {
		struct mapping *m = *pp;

		/* Only the exact address ioremap() returned matches; one further inside the range is
		   reported below. */
		if ((volatile void *)m->cookie == addr) {
			*pp = m->next;
			free(m->cookie);
			free(m);
			M.live--;
			return;
		}
	}
	hostk_report_violation("iounmap of an address ioremap did not return");
}

/* Sets *phys only when a mapping covers the whole access, so callers must not use it after NULL. */
static struct block *resolve(const volatile void *addr, unsigned int width, uint32_t *phys)
{
	struct mapping *m;

	for (m = M.maps; m; m = m->next) {
		const volatile char *c = m->cookie;

		if ((const volatile char *)addr >= c && (const volatile char *)addr + width <= c + m->size) {
			/* With a mapping of 0x1000, a 4-byte access at cookie + 6 gives offset 6; 6 % 4 is 2,
			   so it is reported, yet still resolved to 0x1006. */
			uint32_t off = (uint32_t)((const volatile char *)addr - c);

			if (off % width)
				hostk_report_violation("misaligned %u-byte MMIO access at 0x%08x", width,
						       m->phys + off);
			*phys = m->phys + off;
			return block_at(*phys, width);
		}
	}
	hostk_report_violation("MMIO access through an address that is not mapped");
	return NULL;
}

u32 hostk_mmio_read(const volatile void __iomem *addr, unsigned int width)
{
	uint32_t phys;
	struct block *b = resolve(addr, width, &phys);
	uint8_t d[4] = { 0 };

	if (!b)
		return 0;
	/* Blocks exchange bytes lowest first: 0x34, 0x12 from a 2-byte read become 0x1234, the unread
	   bytes staying zero. The width must not exceed the 4 bytes of d. */
	b->ops->read(b->ctx, phys - b->phys, d, width);
	return (u32)d[0] | (u32)d[1] << 8 | (u32)d[2] << 16 | (u32)d[3] << 24;
}

void hostk_mmio_write(volatile void __iomem *addr, u32 value, unsigned int width)
{
	uint32_t phys;
	struct block *b = resolve(addr, width, &phys);
	uint8_t d[4] = { (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
			 (uint8_t)(value >> 24) };

	if (b)
		b->ops->write(b->ctx, phys - b->phys, d, width);
}

int hostk_bus_read(uint32_t addr, void *buf, size_t n)
{
	void *mem = hostk_dma_find(addr, n);
	struct block *b;

	if (mem) {
		memcpy(buf, mem, n);
		return 0;
	}
	/* Reached only when no coherent memory covers the range. A miss is left to the caller as -1,
	   with no violation reported. */
	b = block_at(addr, n);
	if (!b)
		return -1;
	b->ops->read(b->ctx, addr - b->phys, buf, n);
	return 0;
}

int hostk_bus_write(uint32_t addr, const void *buf, size_t n)
{
	void *mem = hostk_dma_find(addr, n);
	struct block *b;

	if (mem) {
		memcpy(mem, buf, n);
		return 0;
	}
	b = block_at(addr, n);
	if (!b)
		return -1;
	b->ops->write(b->ctx, addr - b->phys, buf, n);
	return 0;
}

size_t hostk_iomap_live(void)
{
	return M.live;
}

void hostk_fail_ioremap(int skip, int count)
{
	hostk_inject_set(&M.fail_ioremap, skip, count);
}

void hostk_io_reset(void)
{
	struct mapping *m, *mn;

	for (m = M.maps; m; m = mn) {
		/* The link is read before its node is freed. */
		mn = m->next;
		free(m->cookie);
		free(m);
	}
	memset(&M, 0, sizeof(M));
}
