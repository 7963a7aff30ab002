// See netd_fakes.h.
#include "netd_fakes.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/if_link.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/ether.h>

#include "netd_units.h"
#include "kestlog.h"
#include "netlink.h"

#include <cstdarg>
#include <cstdio>

namespace netd_test {

// Assigning a fresh recorder resets the pending flag and the counters along with the lists.
void recorder::clear() { *this = recorder{}; }

namespace {
std::vector<std::string> &lines()
{
	// A function-local static is built on first use, so a message logged during static
	// initialisation elsewhere still finds a live list.
	static std::vector<std::string> l;
	return l;
}
} // namespace

void log_clear() { lines().clear(); }
const std::vector<std::string> &log_lines() { return lines(); }
// Compares whole lines, not substrings, so a trailing blank in the expected text matters.
bool log_has(const std::string &text)
{
	for (const auto &l : lines())
		if (l == text)
			return true;
	return false;
}
std::vector<std::string> log_starting_with(const std::string &prefix)
{
	std::vector<std::string> out;
	for (const auto &l : lines())
		if (l.rfind(prefix, 0) == 0)
			out.push_back(l);
	return out;
}

recorder &rec()
{
	static recorder r;
	return r;
}

// Walks one level of attributes. Repeated types are all kept, and a nested attribute appears as
// raw payload that can be passed in again.
attrs parse_attrs(const uint8_t *p, size_t len)
{
	attrs out;
	size_t off = 0;
	while (off + 4 <= len) {
		const auto *a = reinterpret_cast<const rtattr *>(p + off);
		// A length below the 4-byte header could stop the walk from advancing, and one beyond len
		// would read past the end. Either ends the walk, and what was parsed so far is returned.
		if (a->rta_len < 4 || off + a->rta_len > len)
			break;
		const auto *d = p + off + RTA_LENGTH(0);
		out.emplace(a->rta_type, std::vector<uint8_t>(d, d + a->rta_len - RTA_LENGTH(0)));
		// rta_len excludes the padding: an attribute with a 2-byte payload has length 6, but the
		// next one starts 8 bytes on.
		off += RTA_ALIGN(a->rta_len);
	}
	return out;
}

namespace {

// Builds one netlink message in place. Call body() first, since it sets len to the end of the
// fixed part, then attr() for each attribute, and send() last.
struct builder {
	alignas(nlmsghdr) uint8_t buf[1024] = {};
	size_t len = NLMSG_HDRLEN;
	template <typename Body> Body *body()
	{
		len = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body));
		return reinterpret_cast<Body *>(buf + NLMSG_HDRLEN);
	}
	// Appends an attribute and returns its offset. With null data and size 0 it writes a bare
	// header that opens a nest; keep the offset and hand it to close() once the children are in.
	size_t attr(int type, const void *d, size_t n)
	{
		auto *a = reinterpret_cast<rtattr *>(buf + len);
		const size_t at = len;
		a->rta_type = static_cast<unsigned short>(type);
		a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
		if (d != nullptr)
			memcpy(buf + len + RTA_LENGTH(0), d, n);
		len += RTA_ALIGN(RTA_LENGTH(n));
		return at;
	}
	// Sets the nest's length to everything from its own header to the current end, children's
	// padding included.
	void close(size_t at) { reinterpret_cast<rtattr *>(buf + at)->rta_len = static_cast<unsigned short>(len - at); }
	void send(int type)
	{
		auto *nh = reinterpret_cast<nlmsghdr *>(buf);
		// The total length is known only now, so the header is written last, into the space len
		// skipped at the start.
		nh->nlmsg_len = static_cast<uint32_t>(len);
		nh->nlmsg_type = static_cast<uint16_t>(type);
		netlink_dispatch(buf, NLMSG_ALIGN(len));
	}
};

} // namespace

void feed_link(int type, int index, const char *name, bool running, int vlan_id, const char *mac)
{
	builder b;
	auto *ifi = b.body<ifinfomsg>();
	ifi->ifi_type = ARPHRD_ETHER;
	ifi->ifi_index = index;
	ifi->ifi_flags = IFF_BROADCAST | IFF_MULTICAST | (running ? (IFF_UP | IFF_RUNNING) : 0);
	b.attr(IFLA_IFNAME, name, strlen(name) + 1);
	ether_addr e{};
	ether_aton_r(mac, &e);
	b.attr(IFLA_ADDRESS, e.ether_addr_octet, 6);
	// A negative id leaves the link information out, as for a plain interface; 0 still produces a
	// VLAN link.
	if (vlan_id >= 0) {
		const size_t li = b.attr(IFLA_LINKINFO, nullptr, 0);
		// The size 5 includes the terminating zero of "vlan".
		b.attr(IFLA_INFO_KIND, "vlan", 5);
		const size_t data = b.attr(IFLA_INFO_DATA, nullptr, 0);
		const uint16_t id = static_cast<uint16_t>(vlan_id);
		b.attr(IFLA_VLAN_ID, &id, 2);
		// Both nests end at the same offset. The data nest holds 4 + 8 = 12 bytes, and the outer
		// one 4 + 12 for the kind + 12 = 28.
		b.close(data);
		b.close(li);
	}
	b.send(type);
}

void feed_addr(int type, int index, const char *addr, int prefix, const char *label)
{
	builder b;
	auto *ifa = b.body<ifaddrmsg>();
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
	ifa->ifa_index = static_cast<uint32_t>(index);
	in_addr a{};
	inet_pton(AF_INET, addr, &a);
	// On a broadcast interface the kernel reports the same address in both attributes; they differ
	// on point-to-point links.
	b.attr(IFA_ADDRESS, &a, 4);
	b.attr(IFA_LOCAL, &a, 4);
	if (label != nullptr)
		b.attr(IFA_LABEL, label, strlen(label) + 1);
	b.send(type);
}

void feed_route(int type, const char *dst, int prefix, const char *gw, int oif, int metric, int protocol)
{
	builder b;
	auto *rt = b.body<rtmsg>();
	rt->rtm_family = AF_INET;
	rt->rtm_dst_len = static_cast<uint8_t>(prefix);
	rt->rtm_table = RT_TABLE_MAIN;
	rt->rtm_protocol = static_cast<uint8_t>(protocol);
	rt->rtm_type = RTN_UNICAST;
	rt->rtm_scope = gw != nullptr ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	in_addr a{};
	// A default route carries no destination attribute, so dst is not read when prefix is 0.
	if (prefix != 0) {
		inet_pton(AF_INET, dst, &a);
		b.attr(RTA_DST, &a, 4);
	}
	if (gw != nullptr) {
		inet_pton(AF_INET, gw, &a);
		b.attr(RTA_GATEWAY, &a, 4);
	}
	const uint32_t o = static_cast<uint32_t>(oif);
	b.attr(RTA_OIF, &o, 4);
	// Metric 0 is expressed by leaving the priority attribute out.
	if (metric != 0) {
		const uint32_t m = static_cast<uint32_t>(metric);
		b.attr(RTA_PRIORITY, &m, 4);
	}
	const uint32_t table = RT_TABLE_MAIN;
	b.attr(RTA_TABLE, &table, 4);
	b.send(type);
}

} // namespace netd_test

using netd_test::rec;

extern "C" {

// The linker's --wrap=name sends calls of name to __wrap_name. The names must match exactly, hence
// the C linkage.
bool __wrap_kestlog_level_is_active(kestlog_level_mem_t *, kestlog_category_t, kestlog_level_t);
void __wrap_kestlog_message(kestlog_category_t, kestlog_level_t, uint8_t, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
int __wrap_netlink_send_message(int, struct nlmsghdr *nh);
int __wrap_netlink_requests_pending(void);
int __wrap_kest_system(const char *cmd);
int __wrap_symlink(const char *target, const char *link);
int __wrap_unlink(const char *);
int __wrap_kill(int pid, int sig);
void __wrap_setup_switch_vlan(struct vlan_config *, struct vlan_config *);
int __wrap_start_vpn(void);
int __wrap_stop_vpn(void);
void __wrap_run_sntp(void);

int __wrap_netlink_send_message(int, struct nlmsghdr *nh)
{
	const auto *p = reinterpret_cast<const uint8_t *>(nh);
	// Copies nlmsg_len bytes, so the record outlives the caller's buffer.
	rec().requests.push_back({std::vector<uint8_t>(p, p + nh->nlmsg_len)});
	// The result is the number of requests recorded since the last clear(), so the first send
	// returns 1 and no send looks like a failure.
	return static_cast<int>(rec().requests.size());
}

int __wrap_netlink_requests_pending(void) { return rec().pending ? 1 : 0; }

int __wrap_kest_system(const char *cmd)
{
	rec().commands.emplace_back(cmd);
	return 0;
}

int __wrap_symlink(const char *target, const char *link)
{
	// Stored link first, the reverse of the argument order.
	rec().symlinks.push_back(std::string(link) + " -> " + target);
	return 0;
}

// Reports success without deleting or recording anything.
int __wrap_unlink(const char *) { return 0; }

int __wrap_kill(int pid, int sig)
{
	rec().signals.emplace_back(pid, sig);
	return 0;
}

void __wrap_setup_switch_vlan(struct vlan_config *, struct vlan_config *) { ++rec().switch_calls; }
int __wrap_start_vpn(void) { ++rec().vpn_starts; return 0; }
int __wrap_stop_vpn(void) { ++rec().vpn_stops; return 0; }
void __wrap_run_sntp(void) { ++rec().sntp_runs; }

// Every level counts as active, so messages of all levels reach the recorder below.
bool __wrap_kestlog_level_is_active(kestlog_level_mem_t *, kestlog_category_t, kestlog_level_t) { return true; }

void __wrap_kestlog_message(kestlog_category_t, kestlog_level_t, uint8_t, const char *format, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, format);
	// Lines longer than 1023 characters are cut, which matters when comparing with log_has().
	vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	netd_test::lines().emplace_back(buf);
}

}
