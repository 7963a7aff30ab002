#ifndef HOSTK_LINUX_OF_ADDRESS_H
#define HOSTK_LINUX_OF_ADDRESS_H
#include <linux/ioport.h>
#include <linux/of.h>
/* 0 and the index-th register range, or -EINVAL when the node has none. */
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
#endif
