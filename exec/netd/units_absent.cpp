// Stand-ins for the daemon's units that are not part of this build yet (the
// build adds this file only for the missing ones). They do nothing but say
// so, so that a daemon built without them is never mistaken for one with.
#include "kestlog.h"
#include "netd_units.h"

#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)

#ifdef KEST_NETD_NO_SWITCH
void setup_switch_vlan(struct vlan_config *, struct vlan_config *)
{
	NETD_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: %s: switch support not built in", "setup_switch_vlan");
}
#endif

#ifdef KEST_NETD_NO_VPN
int start_vpn(void)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: VPN support not built in", "start_vpn");
	return -1;
}

int stop_vpn(void)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: VPN support not built in", "stop_vpn");
	return 0;
}
#endif

#ifdef KEST_NETD_NO_SNTP
void run_sntp(void)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: time synchronisation not built in", "run_sntp");
}
#endif

#ifdef KEST_NETD_NO_WATCHER
// Without the file watcher the daemon runs as it does when inotify cannot be
// set up: no file-change events, so settings changes and DHCP results are
// only read at the next start.
int inotify_setup_watches(struct inotify_watch *)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: file watcher not built in", "inotify_setup_watches");
	return -1;
}

void inotify_parse_events(int, inotify_callback, struct inotify_watch *, char *, int) {}
#endif
