/*
 * interface_config: puts the settings onto the interface that carries VoIP,
 * and the two reconciliation steps the main loop re-runs after changes.
 *
 * Static: the record's wanted address/mask, addresses reconciled, the
 * interface's default gateway replaced, resolv.switch -> resolv.conf.
 * DHCP: a client found running at the first configuration of the process
 * (left by the previous daemon, holding the live lease) is renewed (SIGALRM)
 * and kept; otherwise a running client is stopped (SIGTERM) and a new
 * "dhcpcd" started with this program as its hook; the interface's addresses
 * are cleared first. Addresses are not reconciled before the record's first
 * configuration in this process.
 * The client is found again only through /data/misc/dhcp/dhcpcd-IF.pid.
 *
 * Reconciliation is deferred while netlink requests are pending (the
 * record's pending flag, the global route_pending), so it always compares
 * against a cache that shows the previous round. Main thread only.
 */
#ifndef KEST_NETD_INTERFACE_CONFIG_H
#define KEST_NETD_INTERFACE_CONFIG_H

#include <stddef.h>

#include "netd_tvr.h"

#ifdef __cplusplus
extern "C" {
#endif

void configure_interface(if_state *state, kest_EthParams *params);
void deconfigure_interface(if_state *state);
void setup_interface_config(if_state *state);
void setup_gateway_config(void);

/* Pid of the DHCP client running for ifname, or 0. */
int get_dhcp_pid(const char *ifname);

/* The client's host name: "%.7s-%.2s-%.2s-%.2s" from the short product name
 * and the 4th to 6th bytes of the MAC text. Returns the length, or -1 when
 * the MAC text is too short. */
int netd_dhcp_hostname(char *out, size_t size, const char *short_name, const char *mac);

/* The whole client command line. Returns its length, or -1 when it does not
 * fit in size bytes. */
int netd_dhcp_command(char *out, size_t size, const char *hostname, const char *vendor,
		      const char *mac, const char *exe, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_INTERFACE_CONFIG_H */
