/*
 * sntp: sets the phone's clock from the NTP servers DHCP announced.
 *
 * The phone has no other time source: after a boot its clock starts near
 * 1970 and is only right once one of these exchanges succeeded. The exchange
 * is a minimal SNTP client (one 48-byte request, one answer) whose accuracy
 * is about one second: only the whole seconds of the server's timestamps
 * are used.
 */
#ifndef KEST_SNTP_H
#define KEST_SNTP_H

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Asks hostname (a name, or an IPv4 or IPv6 address) on UDP port 123 for
 * the time, up to three tries with up to 5 s wait each. On success returns 0
 * with the corrected current time in *tv (the local time at sending plus the
 * measured offset); -1 otherwise. Answers that are too short, carry zero
 * timestamps or do not echo this request's transmit timestamp are ignored.
 * Blocks for up to about 15 s plus the name lookups: never call it on the
 * daemon's main thread. Logs in category LCE_UHR. Thread-safe.
 */
int sntp_get_time(const char *hostname, struct timeval *tv);

/*
 * Reads /tmp/dhcp_options and, for every line "42:<servers>" (the NTP
 * servers of the lease, separated by single blanks), starts a detached
 * worker thread that tries the servers in order and sets the system clock
 * from the first answer. Returns at once; nobody waits for the workers.
 * A missing file is not an error. Logs in category LCE_SYSLOG_DAEMON.
 */
void run_sntp(void);

#ifdef __cplusplus
}
#endif

#endif /* KEST_SNTP_H */
