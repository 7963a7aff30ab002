// Pieces of the SNTP client that the public calls are assembled from; the
// tests drive them directly (fake servers on other ports, short waits, a
// recording clock) where the public calls have their fixed values.
#ifndef KEST_SNTP_INTERNAL_H
#define KEST_SNTP_INTERNAL_H

#include <netdb.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace kest_sntp {

constexpr std::size_t kPacketSize = 48;
// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01.
constexpr uint32_t kNtpToUnix = 2208988800u;

using resolver_fn = int (*)(const char *host, const addrinfo *hints, addrinfo **result);
using resolver_free_fn = void (*)(addrinfo *result);
using clock_setter_fn = int (*)(const timeval *tv);
using wall_clock_fn = int (*)(timeval *tv, void *tz);

struct options {
	uint16_t port;
	int tries;
	int reply_timeout_ms;
	int again_wait_ms;		// pause after a temporary resolver failure
	resolver_fn resolve;
	resolver_free_fn free_result;
	wall_clock_fn wall_clock;	// null: gettimeofday
};

// The values of the protocol as the phone uses it.
options default_options();

// Request with transmit timestamp now_ms (Unix milliseconds).
void build_request(uint8_t packet[kPacketSize], uint64_t now_ms);

// Unix milliseconds of the 32-bit NTP seconds at offset (fraction dropped).
uint64_t read_timestamp(const uint8_t *buffer, std::size_t offset);

enum class answer_fault { none, too_short, zero_timestamp, not_our_request };
const char *answer_fault_text(answer_fault fault);
// Whether a datagram of length len can be the answer to request.
answer_fault check_answer(const uint8_t *answer, std::size_t len, const uint8_t request[kPacketSize]);

// Offset arithmetic: fills *tv with send_ms plus the offset computed from the
// answer's timestamps and arrival_ms; returns the offset in milliseconds.
int64_t corrected_time(const uint8_t answer[kPacketSize], uint64_t send_ms, uint64_t arrival_ms, timeval *tv);

// sntp_get_time with explicit options.
int get_time(const char *hostname, timeval *tv, const options &opt);

// The worker's pass over a blank-separated server list: 0 once a server's
// time was handed to set_clock, -1 when none answered.
int sync_from_list(const char *list, const options &opt, clock_setter_fn set_clock);

// The server list of one "42:<list>\n" line of the DHCP results (only a
// final line break is dropped: a last line without one keeps its last
// character; caller frees), or null for any other line; *oom is set when the
// line matched but the copy could not be made.
char *ntp_list_of(const char *line, bool *oom);

// run_sntp on another file: the number of workers started.
int start_workers(const char *path, const options &opt, clock_setter_fn set_clock);

} // namespace kest_sntp

#endif
