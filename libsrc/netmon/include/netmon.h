/*
 * netmon: the monitor between the netlink layer and the interface cache.
 *
 * Opens the routing-netlink socket subscribed to link, address and route
 * notifications, asks for the kernel's state in a fixed order (links, then
 * addresses, then routes, each only once no request is pending), decodes
 * every link/address/route message into plain values and hands them to the
 * four status callbacks the cache installs with netmon_init().
 *
 * Three ways to run it:
 *  - in the caller's poll loop: netmon_init_netlink(), netmon_request_state(),
 *    then netmon_read_netlink() whenever the descriptor is readable;
 *  - netmon_start_thread(): a thread of its own, which also watches the
 *    resolver configuration;
 *  - netmon_poll(timeout): one blocking call on a socket of its own that
 *    returns after timeout ms without a message.
 *
 * Lost notifications: when the kernel drops notifications (receive queue
 * overflow) or a dump was interrupted by changes, the monitor re-reads links,
 * addresses and routes as one resync once nothing is pending, and tells the
 * cache through the resync callback so that it can drop what the kernel no
 * longer has. Repeated overruns before the resync starts collapse into one.
 *
 * Silent route flushes: when an IPv4 address goes (with it the routes that
 * used it, and all routes over the device with its last address) or a link
 * is set down or removed, the kernel deletes routes without reporting them.
 * Such a notification makes the monitor re-read the routes alone, once
 * nothing is pending; any number of them before that dump starts collapse
 * into one, and one arriving during the dump causes one more.
 *
 * Pointers handed to the status callbacks point into the received datagram
 * (or a bounded local copy) and are valid only during the call.
 */
#ifndef NETMON_NETMON_H
#define NETMON_NETMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*link_status_callback)(int addRemove, int idx, const char *name, const char *alias, int type,
				     uint8_t *hwaddress, int linkState, int vlan_id, int multicast);
typedef void (*addr_status_callback)(int addRemove, int idx, int family, int scope, int flags,
				     unsigned char *address, int prefixlen, char *label);
typedef void (*route_status_callback)(int addRemove, int family, int table, char *gateway_in,
				      char *destination_in, int prefixlen, int metric, int oif, int protocol);
typedef void (*resolv_change_callback)(void);

/* Phases reported to the resync callback, on the thread reading the socket. */
typedef enum {
	NETMON_RESYNC_BEGIN = 0,	/* fresh link/address/route dumps follow */
	NETMON_RESYNC_COMMIT = 1,	/* all three complete and consistent */
	NETMON_RESYNC_ABANDON = 2,	/* a dump was interrupted; another resync follows */
	NETMON_RESYNC_ROUTES_BEGIN = 3,	/* a fresh route dump follows (links, addresses kept) */
	NETMON_RESYNC_ROUTES_COMMIT = 4,	/* that route dump is complete and consistent */
} netmon_resync_phase_t;
typedef void (*resync_status_callback)(int phase);

/* Counters for diagnostics and tests; they only grow. */
struct netmon_stats {
	unsigned overruns;		/* lost-notification reports from the socket */
	unsigned resyncs_started;
	unsigned resyncs_done;		/* committed */
	unsigned resyncs_abandoned;	/* interrupted dumps, repeated */
	unsigned route_resyncs;		/* route re-reads after silent flushes, committed */
};

/* Netlink groups: link, notify, IPv4/IPv6 addresses and routes. */
#define NETMON_GROUPS 0x553

/* Stores the callbacks and registers the message handlers. Returns 0. */
int netmon_init(link_status_callback link_cb, addr_status_callback addr_cb, route_status_callback route_cb,
		resolv_change_callback resolv_cb);

/* Installs the cache's resync hook (null to clear). Returns 0. */
int netmon_set_resync_callback(resync_status_callback cb);

/* Opens the non-blocking socket with a generous receive buffer. Returns the
 * descriptor, or -1 (logged). */
int netmon_init_netlink(void);

/* Starts the state dump (links first; addresses and routes follow). */
void netmon_request_state(int fd);

/* Sends one dump request (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE). */
void netmon_request_dump(int fd, int type);

/* Receives and dispatches one datagram, then advances the dump sequence. */
void netmon_read_netlink(int fd);

/* Advances the dump sequence only (what netmon_read_netlink does after its
 * datagram); for callers that dispatch datagrams themselves. */
void netmon_advance(int fd);

/* Threaded mode: 0 when the thread runs (or already ran), -1 on set-up
 * failure, or the pthread_create error. Calls the resolver callback once,
 * on the calling thread, one second after the start. */
int netmon_start_thread(void);

/* Blocking mode: returns after timeout ms without a netlink message; does
 * nothing while the monitor thread runs. */
void netmon_poll(int timeout);

/* Thread body (takes the monitor's descriptor pair); never returns. */
void *netmon_main(void *args);

/* Resolver file the threaded mode watches ("/data/etc/resolv.conf"). Only
 * before netmon_start_thread(); the text is copied. 0, or -1 without memory. */
int netmon_set_resolv_path(const char *path);

void netmon_get_stats(struct netmon_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* NETMON_NETMON_H */
