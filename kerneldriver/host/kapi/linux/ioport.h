/*
 * An address range held as its first and last address.
 */
#ifndef HOSTK_LINUX_IOPORT_H
#define HOSTK_LINUX_IOPORT_H
#include <linux/types.h>
typedef u32 resource_size_t;
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
};
#define IORESOURCE_MEM 0x00000200
static inline resource_size_t resource_size(const struct resource *res)
{
	/* end is inclusive, so 0x1000 to 0x1fff gives 0x1000; the full 32-bit range wraps to 0. */
	return res->end - res->start + 1;
}
#endif
