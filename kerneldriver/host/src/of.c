/*
 * The device tree as far as the drivers look at it: the board the test
 * chose (hostk_set_board) and the nodes it declared (hostk_of_add_node),
 * searched by name with counted references, and their register ranges.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_address.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

/* Keeps a small in-memory device tree: one board string and a linked list of nodes in the order
   they were added. Lookups walk the list and hand out nodes with a counted reference, which
   of_node_put gives back; a put without one is reported and leaves the count at zero. The counts
   do not control lifetime: nodes stay allocated until the reset frees them all. Each node shares
   one allocation with its name strings, so a single free releases both. */
struct node_names {
	char name[32];
	char full_name[64];
};

static struct {
	char board[128];
	int have_board;
	struct device_node *nodes, *last;
} O;

void hostk_set_board(const char *compatible)
{
	O.have_board = compatible != NULL;
	if (compatible)
		snprintf(O.board, sizeof(O.board), "%s", compatible);
}

/* The whole string must match; with no board set, the answer is 0 for any name. */
int of_machine_is_compatible(const char *compat)
{
	return O.have_board && strcmp(O.board, compat) == 0;
}

void hostk_of_add_node(const char *name, const char *full_name, int has_reg, uint32_t reg_start,
		       uint32_t reg_size)
{
	struct device_node *np = calloc(1, sizeof(*np) + sizeof(struct node_names));
	struct node_names *nn = (struct node_names *)(np + 1);

	if (!np)
		abort();
	snprintf(nn->name, sizeof(nn->name), "%s", name);
	snprintf(nn->full_name, sizeof(nn->full_name), "%s", full_name);
	np->name = nn->name;
	np->full_name = nn->full_name;
	np->hostk_has_reg = has_reg;
	np->hostk_reg_start = reg_start;
	np->hostk_reg_size = reg_size;
	if (O.last)
		O.last->hostk_next = np;
	else
		O.nodes = np;
	O.last = np;
}

struct device_node *of_node_get(struct device_node *node)
{
	if (node)
		node->hostk_refs++;
	return node;
}

void of_node_put(struct device_node *node)
{
	if (!node)
		return;
	if (node->hostk_refs <= 0) {
		hostk_report_violation("of_node_put of %s without a reference", node->full_name);
		return;
	}
	node->hostk_refs--;
}

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	struct device_node *np = from ? from->hostk_next : O.nodes;

	for (; np; np = np->hostk_next)
		if (np->name && !strcmp(np->name, name))
			break;
	/* The reference on from is used up here, so a loop that passes each result back in ends
	   holding nothing, while one that stops early must put its last node. */
	of_node_get(np);
	of_node_put(from);
	return np;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	if (!dev || index != 0 || !dev->hostk_has_reg)
		return -EINVAL;
	memset(r, 0, sizeof(*r));
	r->start = dev->hostk_reg_start;
	/* The end is inclusive: start 0x1000 with size 0x100 gives 0x10ff. */
	r->end = dev->hostk_reg_start + dev->hostk_reg_size - 1;
	r->name = dev->full_name;
	r->flags = IORESOURCE_MEM;
	return 0;
}

int hostk_of_refs_held(void)
{
	struct device_node *np;
	int n = 0;

	for (np = O.nodes; np; np = np->hostk_next)
		n += np->hostk_refs;
	return n;
}

void hostk_of_reset(void)
{
	struct device_node *np, *nn;

	for (np = O.nodes; np; np = nn) {
		nn = np->hostk_next;
		free(np);
	}
	memset(&O, 0, sizeof(O));
}
