/*
 * Bit numbers run across an array of unsigned longs; set_bit and clear_bit are the plain,
 * non-atomic versions.
 */
#ifndef HOSTK_LINUX_BITOPS_H
#define HOSTK_LINUX_BITOPS_H
#include <linux/kernel.h>

static inline void __set_bit(unsigned int nr, unsigned long *addr)
{
	/* With 64-bit longs, nr 70 is bit 6 of addr[1]. */
	addr[nr / BITS_PER_LONG] |= 1UL << (nr % BITS_PER_LONG);
}
static inline void __clear_bit(unsigned int nr, unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] &= ~(1UL << (nr % BITS_PER_LONG));
}
#define set_bit(nr, addr) __set_bit((nr), (addr))
#define clear_bit(nr, addr) __clear_bit((nr), (addr))
static inline int test_bit(unsigned int nr, const unsigned long *addr)
{
	return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL;
}
#define BIT(n) (1UL << (n))
#endif
