// Recorders behind the linker's --wrap: what the daemon asked of the kernel,
// the shell, the file system and the switch, and a way to feed the
// interface cache with the messages the kernel would send.
#ifndef KEST_NETD_FAKES_H
#define KEST_NETD_FAKES_H

#include <cstdint>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <string>
#include <vector>

namespace netd_test {

// One request as the daemon built it (before the layer adds ACK/seq).
struct request {
	std::vector<uint8_t> bytes;
	const nlmsghdr *hdr() const { return reinterpret_cast<const nlmsghdr *>(bytes.data()); }
	int type() const { return hdr()->nlmsg_type; }
	int flags() const { return hdr()->nlmsg_flags; }
	template <typename Body> const Body *body() const
	{
		return reinterpret_cast<const Body *>(bytes.data() + NLMSG_HDRLEN);
	}
};

// Attribute view: type -> payload, for one level of attributes.
using attrs = std::multimap<int, std::vector<uint8_t>>;
attrs parse_attrs(const uint8_t *p, size_t len);
template <typename Body> attrs attrs_of(const request &r)
{
	const size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body));
	return parse_attrs(r.bytes.data() + off, r.hdr()->nlmsg_len - off);
}
// Attribute types in wire order.
template <typename Body> std::vector<int> attr_order(const request &r)
{
	std::vector<int> order;
	size_t off = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body));
	while (off + 4 <= r.hdr()->nlmsg_len) {
		const auto *a = reinterpret_cast<const rtattr *>(r.bytes.data() + off);
		order.push_back(a->rta_type);
		off += RTA_ALIGN(a->rta_len);
	}
	return order;
}

// Log lines: every level is active, nothing reaches a terminal or console.
void log_clear();
bool log_has(const std::string &text);
std::vector<std::string> log_starting_with(const std::string &prefix);
const std::vector<std::string> &log_lines();

struct recorder {
	std::vector<request> requests;
	std::vector<std::string> commands;	// kest_system
	std::vector<std::string> symlinks;	// "link -> target"
	std::vector<std::pair<int, int>> signals;	// pid, signal
	int switch_calls = 0;
	int vpn_starts = 0;
	int vpn_stops = 0;
	int sntp_runs = 0;
	bool pending = false;		// what netlink_requests_pending reports
	void clear();
};
recorder &rec();

// Messages the kernel would send, fed through the real netlink dispatch.
void feed_link(int type, int index, const char *name, bool running, int vlan_id = -1,
	       const char *mac = "02:4b:45:53:54:01");
void feed_addr(int type, int index, const char *addr, int prefix, const char *label);
void feed_route(int type, const char *dst, int prefix, const char *gw, int oif, int metric, int protocol);

} // namespace netd_test

#endif
