// Kernel link, address and route requests, and the daemon's cache callbacks.
#include "interface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "kestlog.h"
#include "netd_main.h"
#include "netlink.h"

// Turns the daemon's wishes about links, VLANs, IPv4 addresses and routes into rtnetlink messages,
// and passes news from the kernel back to the daemon. Each setter fills a Request on its own
// stack, body first and attributes after it, and sends the finished message through send_request.
// Texts that fail to parse end the setter before anything is sent. Answers arrive separately:
// interfaces_init registers the callbacks that forward cache changes to the daemon and count the
// requests the kernel refused.
#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)

namespace {

// The kernel's VLAN link attributes (linux/if_link.h has them on every
// kernel we build for, but the numbers are the wire contract, so spell them).
constexpr int kInfoKind = 1;		// IFLA_INFO_KIND
constexpr int kInfoData = 2;		// IFLA_INFO_DATA
constexpr int kVlanId = 1;		// IFLA_VLAN_ID
constexpr int kVlanEgressQos = 3;	// IFLA_VLAN_EGRESS_QOS
constexpr int kVlanQosMapping = 1;	// IFLA_VLAN_QOS_MAPPING

struct qos_mapping {			// struct ifla_vlan_qos_mapping
	uint32_t from;
	uint32_t to;
};

constexpr size_t kRequestSize = 1024;

// One request in its own zeroed buffer: header, body, then attributes each
// on a 4-byte boundary. Nests are opened by reserving their header and
// closed once the content's length is known.
class Request {
public:
	// Must be called before any attribute is added, because body_len_ fixes where the attributes
	// start. With the 12-byte rtmsg they start at 16 + 12 = 28.
	template <typename Body>
	Body *body()
	{
		body_len_ = NLMSG_ALIGN(sizeof(Body));
		return reinterpret_cast<Body *>(buf_ + NLMSG_HDRLEN);
	}

	// The helpers return the space they used, so len_ is both the end of the last attribute and
	// the place for the next.
	void u32(int type, uint32_t v) { len_ += netlink_add_rtattr_u32(at(), type, v); }
	void u16(int type, uint16_t v) { len_ += netlink_add_rtattr_u16(at(), type, v); }
	void data(int type, const void *d, int n) { len_ += netlink_add_rtattr_data(at(), type, d, n); }
	// The + 1 sends the terminating zero byte too; s must not be null.
	void text(int type, const char *s) { data(type, s, static_cast<int>(strlen(s)) + 1); }

	// Returns the nest's offset; its header is written by close().
	size_t open()
	{
		const size_t at_off = len_;
		len_ += RTA_LENGTH(0);
		return at_off;
	}
	// Call this once the nest's content is complete and before a sibling is added, since
	// everything up to len_ counts as content. len_ itself stays put: open() already counted the
	// header and the inner calls counted the content.
	void close(size_t nest, int type)
	{
		const int content = static_cast<int>(len_ - nest - RTA_LENGTH(0));
		netlink_add_rtattr_data(reinterpret_cast<rtattr *>(attrs() + nest), type, nullptr, content);
	}

	// The body is already in the buffer, so only its length is passed. The result points into this
	// object, which must outlive the send.
	nlmsghdr *finish(int type, int flags)
	{
		auto *nh = reinterpret_cast<nlmsghdr *>(buf_);
		netlink_set_nlmsg(nh, type, flags, nullptr, static_cast<int>(body_len_ + len_));
		return nh;
	}

private:
	uint8_t *attrs() { return buf_ + NLMSG_HDRLEN + body_len_; }
	rtattr *at() { return reinterpret_cast<rtattr *>(attrs() + len_); }

	// Body fields and padding that a setter leaves alone go out as zero, and the setters rely on
	// that. The alignment is needed because the start is used as an nlmsghdr.
	alignas(nlmsghdr) uint8_t buf_[kRequestSize] = {};
	size_t body_len_ = 0;
	size_t len_ = 0;
};

unsigned requests_sent;
unsigned requests_refused;

int send_request(nlmsghdr *msg)
{
	// Counted before the send, so an attempt that fails locally is included.
	++requests_sent;
	const int r = netlink_send_message(netlink_fd, msg);
	if (r < 0) {
		// Saved first, because the logging may overwrite errno.
		const int e = errno;
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: %s: error in send %s(%d)", "send_request",
			 strerror(e), e);
	}
	return r;
}

// The VLAN link information shared by creation and priority change: kind
// "vlan" and an egress map that sends every packet priority out with the one
// configured 802.1p priority.
void setup_vlan_data(Request &rq, int vlan_id, int prio)
{
	// Nesting is link info { kind, info data { id, egress map { eight mappings } } }. The nests
	// are closed from the inside out, when each one's content has ended.
	const size_t linkinfo = rq.open();
	rq.data(kInfoKind, "vlan", 4);
	const size_t info = rq.open();
	// change_vlan_priority passes -1 here, which leaves the id out of the message.
	if (vlan_id > 0)
		rq.u16(kVlanId, static_cast<uint16_t>(vlan_id));
	const size_t egress = rq.open();
	// With prio 5 the pairs are 0 to 5, 1 to 5, up to 7 to 5. Each takes 4 bytes of header and 8
	// of payload, so closing the egress nest finds 96 bytes of content.
	for (uint32_t from = 0; from < 8; ++from) {
		const qos_mapping m{from, static_cast<uint32_t>(prio)};
		rq.data(kVlanQosMapping, &m, sizeof m);
	}
	rq.close(egress, kVlanEgressQos);
	rq.close(info, kInfoData);
	rq.close(linkinfo, IFLA_LINKINFO);
}

// text must not be null. On false the callers return without sending, and the half-built request
// goes away with their stack frame.
[[nodiscard]] bool parse_v4(const char *text, in_addr *out)
{
	if (inet_pton(AF_INET, text, out) == 1)
		return true;
	NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: invalid address %s", text);
	return false;
}

void send_address(int type, const char *verb, int if_index, const char *ownIP, int prefix,
		  const char *label)
{
	Request rq;
	auto *ifa = rq.body<ifaddrmsg>();
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
	ifa->ifa_index = static_cast<uint32_t>(if_index);
	if (ownIP != nullptr) {
		in_addr a{};
		if (!parse_v4(ownIP, &a))
			return;
		rq.data(IFA_LOCAL, &a, sizeof a);
	}
	if (label != nullptr)
		rq.text(IFA_LABEL, label);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s %s address %s/%d on interface %d label %s", verb, "v4",
		 ownIP != nullptr ? ownIP : "all", prefix, if_index, label != nullptr ? label : "none");
	send_request(rq.finish(type, NLM_F_REQUEST));
}

void send_route(bool add, const char *destination, int prefixlen, const char *gateway, int if_index,
		int metric)
{
	Request rq;
	auto *rt = rq.body<rtmsg>();
	rt->rtm_family = AF_INET;
	rt->rtm_dst_len = static_cast<uint8_t>(prefixlen);
	rt->rtm_table = RT_TABLE_MAIN;
	// A removal leaves the protocol unspecified, so the kernel does not use it to narrow the
	// match.
	rt->rtm_protocol = add ? RTPROT_STATIC : 0;
	// Without a gateway the destination is directly on the link. A removal must name the same
	// scope as the route it is meant to hit.
	rt->rtm_scope = gateway != nullptr ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	rt->rtm_type = RTN_UNICAST;
	// For a default route the destination text is not even parsed. With any other prefix a null
	// destination ends the call without a message.
	if (prefixlen != 0) {
		in_addr d{};
		if (destination == nullptr || !parse_v4(destination, &d))
			return;
		rq.data(RTA_DST, &d, sizeof d);
	}
	if (gateway != nullptr) {
		in_addr g{};
		if (!parse_v4(gateway, &g))
			return;
		rq.data(RTA_GATEWAY, &g, sizeof g);
	}
	// The metric is left out of removals, so it does not narrow the match either.
	if (add && metric != 0)
		rq.u32(RTA_PRIORITY, static_cast<uint32_t>(metric));
	// With -1 the kernel picks the interface itself, from the gateway's address.
	if (if_index != -1)
		rq.u32(RTA_OIF, static_cast<uint32_t>(if_index));
	// A route without gateway shows "none" in its place.
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s %s route %s/%d via %s over interface %d metric %d",
		 add ? "Setting" : "Removing", "v4", destination != nullptr ? destination : "all", prefixlen,
		 gateway != nullptr ? gateway : "none", if_index, add ? metric : 0);
	// Without NLM_F_REPLACE an add does not overwrite an existing route; a changed route has to be
	// removed first.
	send_request(rq.finish(add ? RTM_NEWROUTE : RTM_DELROUTE,
			       add ? (NLM_F_REQUEST | NLM_F_CREATE) : NLM_F_REQUEST));
}

void if_cb(const void *, net_interface_t info, change_type_t change)
{
	// An address event carries only the name; every other kind of change is reported as a link
	// change with index, VLAN id and link state.
	if (change == CHANGE_ADDRESS)
		addr_change(info->name);
	else
		if_change(info->name, info->index, info->vlan_id, info->link);
}

void route_cb(const void *, net_interface_t) { route_change(); }

void netlink_error_cb(nlmsghdr *nh)
{
	// Too short to hold an nlmsgerr, so its fields must not be read.
	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
		return;
	const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(nh));
	// Zero is the plain acknowledgement of a request that succeeded.
	if (err->error == 0)
		return;
	++requests_refused;
	// The kernel sends the errno negated, so -17 becomes 17 for strerror. err->msg is the header
	// of the refused request, which lets the log name its sequence number and type.
	const int e = -err->error;
	NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: Error in message %d (%s): %d %s",
		 static_cast<int>(err->msg.nlmsg_seq), netlink_to_nlmsg_type(err->msg.nlmsg_type), e, strerror(e));
}

}  // namespace

void interfaces_init(void)
{
	ifmgr_init(0);
	ifmgr_register_interface_callback("*", if_cb, nullptr);
	ifmgr_register_route_callback("*", route_cb, nullptr);
	netlink_set_error_callback(netlink_error_cb);
}

int request_pending(void) { return netlink_requests_pending(); }

unsigned netd_requests_sent(void) { return requests_sent; }

int request_pending_timeout_ms(void) { return netlink_pending_timeout_ms(); }

unsigned netd_requests_refused(void) { return requests_refused; }

void setup_link(int if_index, int up)
{
	Request rq;
	auto *ifi = rq.body<ifinfomsg>();
	ifi->ifi_index = if_index;
	ifi->ifi_flags = up != 0 ? IFF_UP : 0;
	// The change mask limits the request to IFF_UP, so the zeros in the other flag bits do not
	// clear them.
	ifi->ifi_change = IFF_UP;
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Set link %s for interface %d", up != 0 ? "up" : "down", if_index);
	send_request(rq.finish(RTM_NEWLINK, NLM_F_REQUEST));
}

void setup_if_address(int if_index, const char *address)
{
	ether_addr mac{};
	if (address == nullptr || ether_aton_r(address, &mac) == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: invalid address %s", address != nullptr ? address : "");
		return;
	}
	Request rq;
	rq.body<ifinfomsg>()->ifi_index = if_index;
	rq.data(IFLA_ADDRESS, mac.ether_addr_octet, ETH_ALEN);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Set address %s for interface %d", address, if_index);
	send_request(rq.finish(RTM_NEWLINK, NLM_F_REQUEST));
}

// alias must not be null; its length is measured without a check.
void setup_if_alias(int if_index, const char *alias)
{
	Request rq;
	rq.body<ifinfomsg>()->ifi_index = if_index;
	rq.text(IFLA_IFALIAS, alias);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Set alias %s for interface %d", alias, if_index);
	send_request(rq.finish(RTM_NEWLINK, NLM_F_REQUEST));
}

void setup_vlan_interface(int if_index, const char *name, int vlan_id, int prio)
{
	Request rq;
	// Called only to reserve the body. The index stays 0 because the new link has none yet;
	// if_index names the parent and travels in IFLA_LINK.
	rq.body<ifinfomsg>();
	rq.u32(IFLA_LINK, static_cast<uint32_t>(if_index));
	if (name != nullptr)
		rq.text(IFLA_IFNAME, name);
	setup_vlan_data(rq, vlan_id, prio);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Setting up vlan id %d prio %d for interface %d", vlan_id, prio,
		 if_index);
	send_request(rq.finish(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_CREATE));
}

// Here if_index is the VLAN interface itself, not its parent as in setup_vlan_interface.
void change_vlan_priority(int if_index, int prio)
{
	Request rq;
	rq.body<ifinfomsg>()->ifi_index = if_index;
	setup_vlan_data(rq, -1, prio);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Setting up prio %d for interface %d", prio, if_index);
	send_request(rq.finish(RTM_NEWLINK, NLM_F_REQUEST));
}

void remove_vlan_interface(int if_index)
{
	Request rq;
	rq.body<ifinfomsg>()->ifi_index = if_index;
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Deleting interface %d", if_index);
	send_request(rq.finish(RTM_DELLINK, NLM_F_REQUEST));
}

void setup_address(int if_index, const char *ownIP, int prefix, const char *label)
{
	send_address(RTM_NEWADDR, "Setting", if_index, ownIP, prefix, label);
}

void del_address(int if_index, const char *ownIP, int prefix)
{
	send_address(RTM_DELADDR, "Removing", if_index, ownIP, prefix, nullptr);
}

void setup_route(const char *destination, int prefixlen, const char *gateway, int if_index, int metric)
{
	send_route(true, destination, prefixlen, gateway, if_index, metric);
}

void del_route(const char *destination, int prefixlen, const char *gateway, int if_index)
{
	send_route(false, destination, prefixlen, gateway, if_index, 0);
}

int get_prefix(const char *netmask)
{
	if (netmask == nullptr)
		return 0;
	in_addr m{};
	if (inet_pton(AF_INET, netmask, &m) != 1)
		return 32;
	uint32_t host = ntohl(m.s_addr);
	// Needed before the loop, which would never meet a set bit in a zero mask.
	if (host == 0)
		return 0;
	int zeros = 0;
	while ((host & 1U) == 0) {
		++zeros;
		host >>= 1;
	}
	return 32 - zeros;
}

void dump(const void *data, size_t datalen)
{
	const auto *p = static_cast<const uint8_t *>(data);
	// Rows hold 16 bytes with a wider gap after the eighth. 20 bytes give a full row "00: " and a
	// row "10: " with four.
	for (size_t i = 0; i < datalen; ++i) {
		if (i % 16 == 0)
			printf("%02X: ", static_cast<unsigned>(i));
		printf("%02X ", p[i]);
		if (i % 16 == 7)
			printf(" ");
		if (i % 16 == 15)
			printf("\n\r");
	}
	// Ends a partly filled row; a full one was already ended in the loop, and empty data prints
	// nothing.
	if (datalen % 16 != 0)
		printf("\n\r");
}
