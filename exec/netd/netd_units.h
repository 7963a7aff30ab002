/*
 * The daemon's units that live beside this directory's code: the switch
 * VLAN set-up (vlan_ic175d/vlan.h), the VPN supervisor (vpn.h) and the time
 * synchronisation started when the DHCP results change (run_sntp), and
 * the support library's file watcher (kest_inotify.h). The build links them
 * when their sources are present; until then units_absent.cpp stands in
 * and logs that the unit is not built in.
 */
#ifndef KEST_NETD_UNITS_H
#define KEST_NETD_UNITS_H

#if __has_include("vlan.h")
#include "vlan.h"
#else
#ifdef __cplusplus
extern "C" {
#endif
struct vlan_config {
	int state;	/* 0 off, anything else on */
	int vlan_id;
	int prio;
};
void setup_switch_vlan(struct vlan_config *vlan_int, struct vlan_config *vlan_ext);
#ifdef __cplusplus
}
#endif
#endif

#if __has_include("vpn.h")
#include "vpn.h"
#else
#ifdef __cplusplus
extern "C" {
#endif
int start_vpn(void);
int stop_vpn(void);
#ifdef __cplusplus
}
#endif
#endif

#if __has_include("sntp.h")
#include "sntp.h"
#else
#ifdef __cplusplus
extern "C" {
#endif
/* Reads /tmp/dhcp_options and starts one SNTP worker per NTP-server line. */
void run_sntp(void);
#ifdef __cplusplus
}
#endif
#endif

#if __has_include("kest_inotify.h")
#include "kest_inotify.h"
#else
#ifdef __cplusplus
extern "C" {
#endif
/* One watched file: absolute path, and the watch on the file itself (-1
 * when there is none). Tables end with a null filename. */
struct inotify_watch {
	const char *filename;
	int file_wd;
};
typedef void (*inotify_callback)(const char *filename);
/* The inotify descriptor, or -1. */
int inotify_setup_watches(struct inotify_watch *watches);
/* Processes len bytes of events read from inotify_fd; calls callback with
 * the filename of every table entry concerned. */
void inotify_parse_events(int inotify_fd, inotify_callback callback, struct inotify_watch *watches,
			  char *buffer, int len);
#ifdef __cplusplus
}
#endif
#endif

#endif /* KEST_NETD_UNITS_H */
