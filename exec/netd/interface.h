/*
 * interface: the daemon's only way of changing the kernel's network state,
 * and its wiring into the interface cache.
 *
 * Every request is built in its own zeroed 1024-byte buffer and handed to the
 * netlink layer, which adds NLM_F_ACK and a sequence number and keeps the
 * request pending until the kernel answers. Nothing here waits: the outcome
 * comes back through the cache callbacks (if_change, addr_change,
 * route_change in netd_main.h) and request_pending(), which the main loop
 * uses to hold further work back. Each request logs at info before sending;
 * a send failure is logged, not retried. Kernel refusals arrive later in
 * netlink_error_cb and are logged there.
 *
 * Dotted IPv4 texts that do not parse are refused with a warning instead of
 * being sent as 0.0.0.0. Main thread only.
 */
#ifndef KEST_NETD_INTERFACE_H
#define KEST_NETD_INTERFACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cache with immediate callbacks, callbacks for all interfaces and routes,
 * the kernel error callback. Once, before the first netlink traffic. */
void interfaces_init(void);

/* Non-zero while any request sent by this process is unanswered. */
int request_pending(void);
/* Requests sent so far, and kernel refusals received so far: the main loop
 * compares them around a reconciliation to know whether the wanted state
 * was already in place or has to be checked again later. */
unsigned netd_requests_sent(void);
/* Milliseconds until unanswered requests are given up as lost (0: due),
 * -1 when none is pending. */
int request_pending_timeout_ms(void);
unsigned netd_requests_refused(void);

void setup_link(int if_index, int up);
/* address: colon-separated hexadecimal MAC text; nothing is sent (warning
 * "invalid address") when it does not parse. */
void setup_if_address(int if_index, const char *address);
void setup_if_alias(int if_index, const char *alias);
/* name may be null (no IFLA_IFNAME); vlan_id 0 sends no IFLA_VLAN_ID. */
void setup_vlan_interface(int if_index, const char *name, int vlan_id, int prio);
void change_vlan_priority(int if_index, int prio);
void remove_vlan_interface(int if_index);
/* ownIP and label may be null. */
void setup_address(int if_index, const char *ownIP, int prefix, const char *label);
void del_address(int if_index, const char *ownIP, int prefix);
/* destination and gateway may be null; prefixlen 0 sends no RTA_DST,
 * metric 0 no RTA_PRIORITY, if_index -1 no RTA_OIF. */
void setup_route(const char *destination, int prefixlen, const char *gateway, int if_index,
		 int metric);
void del_route(const char *destination, int prefixlen, const char *gateway, int if_index);

/* 0 for a null mask; 32 for a text that is not an IPv4 address; otherwise
 * 32 minus the zero bits at the low end (255.0.255.0 gives 24). */
int get_prefix(const char *netmask);

/* Debugging aid: hex dump to standard output. */
void dump(const void *data, size_t datalen);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_INTERFACE_H */
