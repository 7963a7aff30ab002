/*
 * Host stand-in for memory-mapped I/O. ioremap hands out a cookie range for
 * a physical window; every access through it is dispatched to the register
 * model of the SoC block at that physical address (host/src/io.c). Mapping
 * an address no model claims fails, as would a bus error on the board.
 */
#ifndef HOSTK_LINUX_IO_H
#define HOSTK_LINUX_IO_H
#include <linux/types.h>

typedef u32 phys_addr_t;

void __iomem *ioremap(phys_addr_t phys, size_t size);
void iounmap(volatile void __iomem *addr);

u32 hostk_mmio_read(const volatile void __iomem *addr, unsigned int width);
void hostk_mmio_write(volatile void __iomem *addr, u32 value, unsigned int width);

#define readl(a) hostk_mmio_read((a), 4)
#define readw(a) ((u16)hostk_mmio_read((a), 2))
#define readb(a) ((u8)hostk_mmio_read((a), 1))
#define writel(v, a) hostk_mmio_write((a), (u32)(v), 4)
#define writew(v, a) hostk_mmio_write((a), (u16)(v), 2)
#define writeb(v, a) hostk_mmio_write((a), (u8)(v), 1)
#define __raw_readl(a) readl(a)
#define __raw_writel(v, a) writel((v), (a))
#define readl_relaxed(a) readl(a)
#define writel_relaxed(v, a) writel((v), (a))
#endif
