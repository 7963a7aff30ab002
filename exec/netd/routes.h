/*
 * routes: the IPv4 routes the daemon wants the kernel to have: the default
 * gateway of each statically configured interface and the multicast route
 * 224.0.0.0/4 on the interface that carries VoIP. Only wanted state:
 * setup_gateway_config() (interface_config.h) reconciles the kernel with it.
 *
 * The list is a doubly linked list of the cache's net_route_entry records,
 * newest first. Main thread only.
 */
#ifndef KEST_NETD_ROUTES_H
#define KEST_NETD_ROUTES_H

#include <sys/queue.h>

#include "ifmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct if_state;

/* One configured route. Only type, the v4 destination and gateway, prefix,
 * metric and oif_index of the route are used. */
typedef struct net_route_entry {
	net_route route;
	LIST_ENTRY(net_route_entry) entries;
	int refcount;
} net_route_entry;

/* Non-zero while gateway configuration still has to be (re)applied. */
extern int route_pending;

void routes_init(void);

/* dst and via: 4-byte IPv4 addresses in network order. prefixlen not 0:
 * first entry with that prefix and destination; prefixlen 0: first entry
 * with that gateway, whatever its prefix. */
net_route_entry *route_find(const void *dst, int prefixlen, const void *via);

/* Head of the list (walk with entry->entries.le_next), or null. */
net_route_entry *get_first_route(void);

/* The interface of state uses gateway (dotted text) as default route. */
void add_gateway(const char *gateway, int metric, const struct if_state *state);
/* Removes every default-route entry of the interface of state. */
void drop_gateways(const struct if_state *state);
/* Puts (or moves) the multicast route onto the interface of state. */
void setup_multicast_route(const struct if_state *state);
/* Removes the multicast route if it is on the interface of state. */
void del_multicast_route(const struct if_state *state);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_ROUTES_H */
