/*
 * Host stand-in for the device tree as the drivers look at it: the board's
 * compatible string (hostk_set_board) and the nodes a test declares
 * (hostk_of_add_node). Node references are counted; a reference not put
 * back is a leak the tests see (hostk_of_refs_held).
 */
#ifndef HOSTK_LINUX_OF_H
#define HOSTK_LINUX_OF_H
#include <linux/types.h>

struct device_node {
	const char *name;
	const char *full_name;
	int hostk_refs;
	int hostk_has_reg;
	u32 hostk_reg_start, hostk_reg_size;
	struct device_node *hostk_next;
};

int of_machine_is_compatible(const char *compat);
/* The next node after from (NULL: the first) with that name; drops the
 * reference on from and takes one on the result. */
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);
#endif
