/*
 * ifmgr: the process's cache of the kernel's interfaces, their addresses and
 * the routes of the main table, with change callbacks (ifmgr_callbacks.h).
 *
 * Ownership: every handle a get function returns carries one reference and
 * must be given back with the matching put. A handle stays readable after the
 * kernel removed its object (an interface then shows index -1 and link -1);
 * the last put frees it. Holding an interface does not keep its addresses,
 * holding an address does not keep its interface.
 *
 * Lists run newest first; every lookup returns the newest match.
 *
 * Threading: one recursive lock guards all records and reference counts, so
 * getters may be called from any thread and from inside change callbacks.
 */
#ifndef NETMON_IFMGR_H
#define NETMON_IFMGR_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_interface {
	char name[16];
	char macaddr[18];	/* "%02X:%02X:%02X:%02X:%02X:%02X", empty while unknown */
	int index;		/* kernel index; -1 once removed */
	int type;		/* ifi_type (ARPHRD_*) */
	int link;		/* 1 running, 0 not, -1 unknown or removed */
	int vlan_id;		/* VLAN id of a VLAN device, else 65535 */
	int multicast;
} net_interface;

typedef struct net_address {
	int type;		/* AF_INET or AF_INET6 */
	union {
		struct in_addr v4_addr;
		struct in6_addr v6_addr;
	};
	int prefix;
	int link_local;		/* scope >= 253 */
	int tentative;
	int deprecated;
	int unique_local;	/* IPv6 fc00::/7 */
	char label[16];
} net_address;

typedef struct net_route {
	int type;		/* AF_INET or AF_INET6 */
	union {
		struct in_addr v4_dst;
		struct in6_addr v6_dst;
	};			/* all zero for a default route */
	union {
		struct in_addr v4_via;
		struct in6_addr v6_via;
	};			/* all zero without gateway */
	int prefix;
	int metric;
	int oif_index;
	int kernel_route;	/* protocol 0, 1 or 2 */
	int static_route;	/* protocol 4 */
} net_route;

typedef const net_interface *net_interface_t;
typedef const net_address *net_address_t;
typedef const net_route *net_route_t;

typedef enum _change_type_e {
	CHANGE_OPERATION = 0,	/* link state, appearance, removal */
	CHANGE_ADDRESS = 1,	/* an address of the interface changed */
} change_type_t;

/* Once, before anything else. use_delayed_callbacks 0: every change callback
 * runs at once on the thread reading netlink; otherwise additions and changes
 * are delivered through the timer service (ifmgr_netmon.h). */
void ifmgr_init(int use_delayed_callbacks);
/* Threaded mode (netmon_start_thread). */
void ifmgr_start(void);
/* Blocking mode: runs until 100 ms pass without a message. */
void ifmgr_poll(void);

/* By name when name is not null, else by index. Null when unknown. */
net_interface_t ifmgr_get_interface(const char *name, int idx);
void ifmgr_put_interface(net_interface_t interface);

/* Number of interfaces; with result, a null-terminated array of handles in
 * list order (one reference each). -1 (nothing stored) without memory. */
int ifmgr_get_interfaces(net_interface_t **result);
void ifmgr_put_interfaces(net_interface_t *ifaces);

/* Addresses of the named interface of the family (0: all). -1 for an
 * unknown name or without memory; *result untouched then. */
int ifmgr_get_interface_addresses(const char *name, int family, net_address_t **result);
void ifmgr_put_addresses(net_address_t *addresses);

/* Routes (of one interface when name is given) of the family (0: all).
 * -1 for an unknown name or without memory. */
int ifmgr_get_routes(const char *name, int family, net_route_t **result);
void ifmgr_put_routes(net_route_t *route);

#ifdef __cplusplus
}
#endif

#endif /* NETMON_IFMGR_H */
