// Pieces of the VPN supervisor that its tests check on their own.
#ifndef KEST_NETD_VPN_INTERNAL_H
#define KEST_NETD_VPN_INTERNAL_H

namespace kest_vpn {

// Makes /dev/net/ a directory and /dev/net/tun the TUN character device
// (10:200, mode 0644), changing nothing that is already right. 0, or -1
// after logging "Error creating /dev/net/tun".
int prepare_tun();

// The client's environment: the preload entry, then copies of env's
// entries in order, then the end mark. Null when memory ran out.
char **build_environ(char *const *env);

// start_vpn's result for the launcher's wait status (logs the failures).
int launcher_result(int status);

// Waits until no launch is waiting for an old client to end; the result of
// the last one that finished (0 when none ever waited; -1 for a launch that
// failed or was cancelled by a stop or a later start).
int wait_for_launches();

} // namespace kest_vpn

#endif
