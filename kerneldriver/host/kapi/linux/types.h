/* Host stand-in: the kernel's fixed-width types on top of the UAPI ones. */
#ifndef HOSTK_LINUX_TYPES_H
#define HOSTK_LINUX_TYPES_H

#include_next <linux/types.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned int gfp_t;
typedef s64 time64_t;
/* Bus addresses are 32 bits wide even on a 64-bit host, so a host pointer may not fit in one. */
typedef u32 dma_addr_t;

#ifndef __user
#define __user
#endif
#ifndef __iomem
#define __iomem
#endif
#ifndef __packed
#define __packed __attribute__((packed))
#endif
#ifndef __printf
/* Has the compiler check arguments against the format: a is the position of the format and b that
   of the first variadic argument, counted from 1. */
#define __printf(a, b) __attribute__((format(printf, a, b)))
#endif
#ifndef __maybe_unused
#define __maybe_unused __attribute__((unused))
#endif
#ifndef __init
#define __init
#define __exit
#define __initdata
#endif

#endif
