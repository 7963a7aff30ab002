// kest_netd's entry, the poll loop and the cache callback targets.
#include "netd_main.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <unistd.h>

#include "dhcpc_callback.h"
#include "ifmgr_netmon.h"
#include "interface.h"
#include "interface_config.h"
#include "kest_systemtime.h"
#include "kestlog.h"
#include "netd_tvr.h"
#include "netmon.h"
#include "routes.h"

#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)

// A build may link a table of its own; the daemon's holds only the end entry.
__attribute__((weak)) fd_handler handlers[] = {{nullptr, -1, nullptr}};

int netlink_fd = -1;
int config_changed = 0;
int time_valid = 0;

struct voip_timer_entry_s {
	int unused;
};

namespace {

int inotify_fd = -1;
int initial_dump = 0;
int route_changed = 0;

constexpr size_t kBufLen = 4112;
constexpr int kStartupQuietMs = 100;
constexpr int kChangeQuietMs = 10;
constexpr int kClockWaitMs = 1000;

kestlog_level_mem_data_t private_levels;

// Retry of the reconciliation. Events alone do not make the kernel reach the
// wanted state: a request may be refused while another program is still
// changing the interface (a released DHCP client removing its lease), and
// then no further event comes. So every pass that had to send something is
// checked again after a back-off; a check that finds nothing to send ends
// the series, one that sends again doubles the back-off, up to the cap.
constexpr int kRetryFirstMs = 50;
constexpr int kRetryMaxMs = 3200;
bool retry_armed;
uint32_t retry_due;
int retry_backoff = kRetryFirstMs;
unsigned seen_sent;
unsigned seen_refused;

void arm_retry(void)
{
	if (retry_armed)
		return;
	retry_armed = true;
	retry_due = get_monotonic_systemtime_in_ms() + static_cast<uint32_t>(retry_backoff);
}

int retry_timeout_ms(void)
{
	if (!retry_armed)
		return -1;
	const int32_t left = static_cast<int32_t>(retry_due - get_monotonic_systemtime_in_ms());
	return left < 0 ? 0 : left;
}

// Whatever was sent or refused since the last look asks for a later check.
void note_requests(void)
{
	const unsigned sent = netd_requests_sent();
	const unsigned refused = netd_requests_refused();
	if (sent != seen_sent || refused != seen_refused)
		arm_retry();
	seen_sent = sent;
	seen_refused = refused;
}

void run_retry(void)
{
	retry_armed = false;
	const unsigned before = netd_requests_sent();
	NETD_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: %s: checking the kernel against the settings", "run_retry");
	for (if_state &s : if_states)
		if (s.dhcp == 0)
			setup_interface_config(&s);
	setup_gateway_config();
	if (netd_requests_sent() != before) {
		retry_backoff = retry_backoff * 2 > kRetryMaxMs ? kRetryMaxMs : retry_backoff * 2;
		arm_retry();
	} else {
		retry_backoff = kRetryFirstMs;
	}
	seen_sent = netd_requests_sent();
	seen_refused = netd_requests_refused();
}

// The shorter of two poll timeouts, -1 meaning none.
int shorter(int a, int b)
{
	if (a < 0)
		return b;
	if (b < 0)
		return a;
	return a < b ? a : b;
}

void do_interface_setup(void)
{
	if (request_pending()) {
		initial_dump = 0;
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s: requests pending", "do_interface_setup");
		return;
	}
	interface_setup();
}

void log_time(time_t now)
{
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: time() = %ld, FIRST_VALID_TIME = %d", static_cast<long>(now),
		 FIRST_VALID_TIME);
}

int read_loop(void)
{
	char *buffer = static_cast<char *>(malloc(kBufLen));
	if (buffer == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: out of memory", "read_loop");
		return 0;
	}
	nfds_t count = 0;
	if (netlink_fd >= 0)
		++count;
	if (inotify_fd >= 0)
		++count;
	for (const fd_handler *h = handlers; h->handler != nullptr; ++h)
		if (h->fd >= 0)
			++count;
	auto *fds = static_cast<pollfd *>(calloc(count > 0 ? count : 1, sizeof(pollfd)));
	if (fds == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Out of memory");
		free(buffer);
		return 0;
	}
	nfds_t n = 0;
	if (netlink_fd >= 0)
		fds[n++].fd = netlink_fd;
	if (inotify_fd >= 0)
		fds[n++].fd = inotify_fd;
	for (const fd_handler *h = handlers; h->handler != nullptr; ++h)
		if (h->fd >= 0)
			fds[n++].fd = h->fd;
	for (nfds_t i = 0; i < n; ++i)
		fds[i].events = POLLIN;

	for (;;) {
		netd_loop_flags f{};
		netd_get_loop_flags(&f);
		const time_t now = time(nullptr);
		const int timeout = netd_poll_timeout(&f, now);
		if (timeout == kClockWaitMs && !f.time_valid) {
			log_time(now);
			NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: time invalid");
		}
		// While answers are outstanding the loop must wake when they are
		// given up as lost; otherwise for the next check of the kernel.
		const int extra = request_pending() ? request_pending_timeout_ms() : retry_timeout_ms();
		const int wait = shorter(timeout, extra);
		const int r = poll(fds, n, wait);
		if (r < 0) {
			const int e = errno;
			NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: %s: Error in poll: %s(%d)", "read_loop", strerror(e),
				 e);
			continue;
		}
		// Only the quiet period itself counts as one, not an earlier wake-up
		// for a retry or a lost answer.
		if (r == 0 && wait == timeout)
			netd_on_quiet_period(time(nullptr));
		for (nfds_t i = 0; i < n; ++i) {
			// A receive-queue overrun shows on the netlink socket as POLLERR,
			// maybe without POLLIN: reading it is what reports ENOBUFS and
			// starts the resync; skipping it would spin on poll.
			const short ready = fds[i].fd == netlink_fd ? (POLLIN | POLLERR) : POLLIN;
			if ((fds[i].revents & ready) == 0)
				continue;
			if (fds[i].fd == netlink_fd) {
				netmon_read_netlink(netlink_fd);
			} else if (fds[i].fd == inotify_fd) {
				const ssize_t len = read(inotify_fd, buffer, kBufLen);
				if (len > 0)
					inotify_parse_events(inotify_fd, notify_file_changed, inotify_watches, buffer,
							     static_cast<int>(len));
			} else {
				for (const fd_handler *h = handlers; h->handler != nullptr; ++h)
					if (h->fd == fds[i].fd)
						h->handler(h->fd);
			}
		}
		// Starts the resync that lost answers or notifications call for,
		// also when no datagram came to do it.
		if (netlink_fd >= 0)
			netmon_advance(netlink_fd);
		if (request_pending()) {
			note_requests();
			continue;
		}
		setup_pending_interfaces();
		if (route_pending)
			setup_gateway_config();
		if (retry_armed && retry_timeout_ms() == 0)
			run_retry();
		note_requests();
	}
}

}  // namespace

int netd_poll_timeout(const netd_loop_flags *f, time_t now)
{
	if (!f->time_valid && now <= FIRST_VALID_TIME - 1)
		return kClockWaitMs;
	if (!f->initial_dump)
		return kStartupQuietMs;
	if (f->route_changed || f->config_changed)
		return kChangeQuietMs;
	return -1;
}

enum netd_quiet_action netd_quiet_action(const netd_loop_flags *f)
{
	if (!f->initial_dump)
		return NETD_QUIET_INITIAL_SETUP;
	if (f->route_changed)
		return NETD_QUIET_GATEWAYS;
	if (f->config_changed)
		return NETD_QUIET_RELOAD;
	return NETD_QUIET_NOTHING;
}

int netd_clock_becomes_valid(const netd_loop_flags *f, time_t now)
{
	return !f->time_valid && now > FIRST_VALID_TIME ? 1 : 0;
}

void netd_get_loop_flags(netd_loop_flags *f)
{
	f->time_valid = time_valid;
	f->initial_dump = initial_dump;
	f->route_changed = route_changed;
	f->config_changed = config_changed;
}

void netd_set_loop_flags(const netd_loop_flags *f)
{
	time_valid = f->time_valid;
	initial_dump = f->initial_dump;
	route_changed = f->route_changed;
	config_changed = f->config_changed;
}

void netd_on_quiet_period(time_t now)
{
	netd_loop_flags f{};
	netd_get_loop_flags(&f);
	switch (netd_quiet_action(&f)) {
	case NETD_QUIET_INITIAL_SETUP:
		initial_dump = 1;
		do_interface_setup();
		break;
	case NETD_QUIET_GATEWAYS:
		route_changed = 0;
		setup_gateway_config();
		break;
	case NETD_QUIET_RELOAD:
		config_changed = 0;
		reload_config();
		do_interface_setup();
		break;
	case NETD_QUIET_NOTHING:
		break;
	}
	if (netd_clock_becomes_valid(&f, now)) {
		log_time(now);
		time_valid = 1;
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: time now valid");
		if (check_vpn_usage())
			start_vpn();
	}
}

void if_change(const char *name, int if_index, int vlan_id, int newLinkState)
{
	if_state *s = get_if_state(name);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s: dev %s (index %d), %s ", "if_change", name, if_index,
		 newLinkState != 0 ? "up" : "down");
	if (s == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: %s: unknown interface %s (index %d)", "if_change", name,
			 if_index);
		return;
	}
	if (if_index == -1) {
		s->index = -1;
		s->state = -1;
		s->vlan_id = 0;
		do_interface_setup();
		return;
	}
	if (s->index == -1) {
		s->index = if_index;
		s->state = -1;
		s->vlan_id = vlan_id;
	}
	if (newLinkState == s->state)
		return;
	s->state = newLinkState;
	do_interface_setup();
}

void addr_change(const char *name)
{
	if_state *s = get_if_state(name);
	if (s != nullptr && s->dhcp == 0)
		setup_interface_config(s);
}

void route_change(void) { route_changed = 1; }

int voip_timer_init(void)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: voip_timer_init called, no implementation");
	return -1;
}

voip_timer_entry_t *voip_timer_add_timer(long, void (*func)(void *), void *arg)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: voip_timer_add_timer called, calling directly");
	func(arg);
	return nullptr;
}

int voip_timer_remove_timer(voip_timer_entry_t *)
{
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: voip_timer_remove_timer called, no implementation");
	return -1;
}

#ifdef main
// The tests build this file with main renamed; give the renamed entry the
// prototype main itself never needs.
int main(int argc, char **argv);
#endif

int main(int argc, char **argv)
{
	if (kestlog_device_get_fd(&kestlog_device_kestlog, true) == -1) {
		kestlog_level_mem_init_private(&kestlog_level_mem, &private_levels);
		kestlog_level_set_all(&kestlog_level_mem, KESTLOG_LEVEL_NONE);
		kestlog_level_set(&kestlog_level_mem, LCE_OTHER, KESTLOG_LEVEL_ERROR);
		// Without a logger nothing but errors would ever be seen; the device
		// sandbox and development runs raise the daemon's own category with
		// KEST_NETD_LOGLEVEL=1..5 (the other categories stay at errors).
		if (const char *lvl = getenv("KEST_NETD_LOGLEVEL")) {
			const int l = atoi(lvl);
			if (l >= KESTLOG_LEVEL_ERROR && l <= KESTLOG_LEVEL_EDEBUG)
				kestlog_level_set(&kestlog_level_mem, LCE_SYSLOG_DAEMON, static_cast<kestlog_level_t>(l));
		}
	}
	check_udhcpc_args(argc, argv);
#if defined(M_ARENA_MAX)
	// The daemon's other threads are short-lived helpers (the time
	// synchronisation workers, one per change of the DHCP results, and the
	// VPN start): a few small allocations each, no contention worth an
	// arena. The C library would give every concurrently running one an
	// arena of its own (up to 8 per core) and keep it, with its touched
	// pages and its address-space reservation, after the thread has ended.
	mallopt(M_ARENA_MAX, 1);
#endif
	netlink_fd = netmon_init_netlink();
	interfaces_init();
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Starting up");
	inotify_fd = inotify_setup_watches(inotify_watches);
	init_network();
	netmon_request_state(netlink_fd);
	routes_init();
	return read_loop();
}
