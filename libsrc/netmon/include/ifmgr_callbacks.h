/*
 * ifmgr_callbacks: registrations for changes of interfaces, routes and the
 * resolver configuration.
 *
 * A registration names one interface ("eth0") or all ("*", any name starting
 * with '*'). A named registration is bound to the interface's kernel index
 * while it exists and waits (index -1) while it does not, so it may be made
 * before the interface appears.
 *
 * Callbacks run with the registry lock held (recursive) and without the cache
 * lock: a callback may use the getters of ifmgr.h and (un)register callbacks,
 * also its own. They run on the thread reading netlink, or on the timer
 * service's thread with delayed callbacks. Newest registration first.
 */
#ifndef NETMON_IFMGR_CALLBACKS_H
#define NETMON_IFMGR_CALLBACKS_H

#include "ifmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*net_interface_callback_t)(const void *arg, net_interface_t interface, change_type_t change);
/* interface: the one over which routes changed. */
typedef void (*net_route_callback_t)(const void *arg, net_interface_t interface);
typedef void (*net_resolv_callback_t)(const void *arg);

/* Called by ifmgr_init(). */
void ifmgr_callbacks_init(void);

/* 0, or -1 for a null name or callback (logged) or without memory. */
int ifmgr_register_interface_callback(const char *interface_name, net_interface_callback_t cb, const void *arg);
int ifmgr_register_route_callback(const char *interface_name, net_route_callback_t cb, const void *arg);
int ifmgr_register_resolv_callback(net_resolv_callback_t cb, const void *arg);

/* Remove every registration with this callback and argument. */
void ifmgr_unregister_interface_callback(net_interface_callback_t cb, const void *arg);
void ifmgr_unregister_route_callback(net_route_callback_t cb, const void *arg);
void ifmgr_unregister_resolv_callback(net_resolv_callback_t cb, const void *arg);

#ifdef __cplusplus
}
#endif

#endif /* NETMON_IFMGR_CALLBACKS_H */
