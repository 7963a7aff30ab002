/* The host layer models the boards' kernel API. */
#ifndef HOSTK_LINUX_VERSION_H
#define HOSTK_LINUX_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#define LINUX_VERSION_CODE KERNEL_VERSION(3, 16, 0)
#endif
