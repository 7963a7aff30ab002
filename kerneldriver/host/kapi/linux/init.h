#ifndef HOSTK_LINUX_INIT_H
#define HOSTK_LINUX_INIT_H
#include <linux/types.h>
#endif
