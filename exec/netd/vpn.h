/*
 * vpn: the daemon's supervision of the OpenVPN client.
 *
 * The client, its configuration (/data/etc/openvpn/openvpn.cfg) and the
 * platform's logging preload library are outside the daemon. The daemon only
 * makes sure the TUN device node exists, launches the client with a fixed
 * command line and environment, and ends it again. It keeps no pid: starting
 * first ends any client still running ("killall openvpn"), so a start while
 * a client runs restarts it, and nothing restarts a client that died.
 *
 * Both calls run on the main thread and block it at most until the client's
 * launcher process has put the client into the background (tens of
 * milliseconds). A client that outlives the killall (it still holds the
 * management port) is given up to 5 s to end on a thread of the supervisor,
 * which then launches the new one; the daemon's loop goes on meanwhile, and
 * a stop or a later start in that time cancels the waiting launch.
 * Log lines: category LCE_SYSLOG_DAEMON.
 */
#ifndef KEST_NETD_VPN_H
#define KEST_NETD_VPN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares /dev/net/tun (character device 10:200) and launches
 * /opt/tessmar/openvpn --config openvpn.cfg --daemon --management 127.0.0.1
 * 1000 in /data/etc/openvpn, with LD_PRELOAD set to the platform's logging
 * library ahead of the daemon's own environment. 0 once the launcher ended
 * with status 0, or once the launch was handed to the thread that waits for
 * an old client to end (its outcome is logged); -1 if the node could not be
 * prepared, the launch failed or the launcher ended otherwise. Callers do
 * not retry. */
int start_vpn(void);

/* Ends every running client ("killall openvpn"). Always 0. */
int stop_vpn(void);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_VPN_H */
