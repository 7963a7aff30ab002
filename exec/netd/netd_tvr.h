/*
 * netd_tvr: the daemon's picture of what the network should look like, and
 * the state machine that walks the kernel towards it.
 *
 * The settings record comes from /data/etc/eth.conf (on a phone in factory
 * test from /data/etc/eth.conf.factory). interface_setup() takes one step per
 * call: bring eth0 up with the factory MAC address, create or re-create the
 * VoIP VLAN interface eth.phone, or configure the interface that carries VoIP.
 * Each step only sends requests; their effects come back as cache callbacks
 * that lead to the next call (netd_main.h), so the state converges over
 * several rounds. Main thread only.
 */
#ifndef KEST_NETD_TVR_H
#define KEST_NETD_TVR_H

#include "kest_etcfileio.h"
#include "netd_units.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One managed interface. Field order is fixed (shared with the other units). */
typedef struct if_state {
	int index;		/* kernel index, -1 while the interface does not exist */
	int vlan_id;		/* as the cache reports it, 0 after removal */
	int state;		/* 1 running, 0 not running, -1 unknown or removed */
	int dhcp;		/* 1 when last configured for DHCP */
	const char *name;
	char ipaddr[16];	/* wanted static IPv4 address, empty for none */
	char netmask[16];	/* wanted mask, empty for none */
	int pending;		/* 1 while address reconciliation waits for netlink */
} if_state;

enum if_index { ETH_IDX = 0, PHONE_IDX = 1, DATA_IDX = 2, IF_STATE_COUNT = 3 };

/* "eth0", "eth.phone", "eth.data"; the VoIP carrier also gets the alias
 * "eth.voip". */
extern if_state if_states[IF_STATE_COUNT];

/* Only the PHONE_IDX entry is used (the VoIP VLAN); external_vlan is
 * "vlan-ext:", used by the switch set-up only. */
extern struct vlan_config vlan_configs[IF_STATE_COUNT];
extern struct vlan_config external_vlan;

/* The settings as last read, and as they were before that read. */
extern kest_EthParams params;
extern kest_EthParams current_params;

/* /data/etc/eth.conf, /tmp/dhcp_options, end entry. */
extern struct inotify_watch inotify_watches[];

/* File watcher callback: eth.conf sets config_changed (applied after the
 * next quiet period); dhcp_options starts the time synchronisation at once. */
void notify_file_changed(const char *name);

/* Exact name match against the three records; null for any other name. */
if_state *get_if_state(const char *name);

/* One step towards the configured state. Only called when no netlink
 * request is pending. */
void interface_setup(void);

/* The "vpn:" switch of the current settings. */
int check_vpn_usage(void);

/* Reads the settings; 1 if they changed, 0 if not or if unreadable (params
 * then holds the reader's defaults). Starts/stops the VPN on a change of the
 * switch (start only with a valid clock) and reprograms the switch VLANs. */
int reload_config(void);

/* Start-up: first settings read, then "setprop kest.net_up 1". */
void init_network(void);

/* Re-runs address reconciliation for every record left pending. */
void setup_pending_interfaces(void);

/* Factory-test property from the text getprop printed: 0 and *value on
 * success; -1 for output that is not one number (optionally followed by a
 * line end). An empty line is 0. Pure, for tests. */
int netd_parse_factory_test(const char *text, int *value);

/* Test hook: forget the factory-test decision (read again on next reload). */
void netd_reset_factory_test(void);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_TVR_H */
