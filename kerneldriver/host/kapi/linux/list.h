/*
 * Circular doubly linked list whose head is a node like its entries. An empty list points at
 * itself, so linking and unlinking need no null checks.
 */
#ifndef HOSTK_LINUX_LIST_H
#define HOSTK_LINUX_LIST_H
#include <linux/kernel.h>

struct list_head {
	struct list_head *next, *prev;
};
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
static inline void INIT_LIST_HEAD(struct list_head *l)
{
	l->next = l;
	l->prev = l;
}
static inline void list_add_tail(struct list_head *n, struct list_head *h)
{
	n->prev = h->prev;
	n->next = h;
	h->prev->next = n;
	h->prev = n;
}
static inline void list_del_init(struct list_head *e)
{
	e->prev->next = e->next;
	e->next->prev = e->prev;
	/* Pointing e at itself makes list_empty(e) true and leaves a second removal without effect. */
	INIT_LIST_HEAD(e);
}
static inline int list_empty(const struct list_head *h)
{
	return h->next == h;
}
#endif
