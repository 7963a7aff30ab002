// Monitor decoders: link, address and route messages to plain values,
// including what a crafted datagram can do to them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "netmon.h"
#include "kest_log_capture.h"
#include "support/nl_builder.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

// The three recorders below copy each callback's arguments into records like this one, in dispatch
// order, and the tests compare fields after dispatch() returns. An optional member keeps a null
// pointer apart from an empty string: std::nullopt means the decoder passed null.
struct link_call {
	int add, idx;
	std::string name;
	std::optional<std::string> alias;
	int type;
	std::optional<std::string> mac;
	int running, vlan, multicast;
};
struct addr_call {
	int add, idx, family, scope, flags;
	std::optional<std::string> address;
	int prefix;
	std::optional<std::string> label;
};
struct route_call {
	int add, family, table;
	std::optional<std::string> gateway, destination;
	int prefix, metric, oif, protocol;
};

// Shared by the recorders and the tests. SetUp empties them before each test, so index 0 is the
// first message the test itself dispatched.
std::vector<link_call> links;
std::vector<addr_call> addrs;
std::vector<route_call> routes;

// A null pointer becomes std::nullopt. Otherwise the family decides how many bytes are read, 4 for
// AF_INET and 16 for AF_INET6, so p must point to a full address of that family; these two are the
// families inet_ntop can convert.
std::optional<std::string> ip_text(int family, const void *p)
{
	if (p == nullptr)
		return std::nullopt;
	char buf[INET6_ADDRSTRLEN];
	return std::string(inet_ntop(family, p, buf, sizeof buf));
}

void on_link(int add, int idx, const char *name, const char *alias, int type, uint8_t *hw, int running, int vlan,
	     int multicast)
{
	std::optional<std::string> mac;
	if (hw != nullptr) {
		// Six two-digit pairs, five colons and the terminator: 12 + 5 + 1 = 18.
		char buf[18];
		// Reads all six bytes without knowing a length, so the decoder has to pass null for a
		// shorter hardware address.
		snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
		mac = buf;
	}
	// The name goes straight into a std::string, which must not be built from null. The decoder
	// therefore has to supply a string even for a link without a name; the alias may be null.
	links.push_back({add, idx, name, alias ? std::optional<std::string>(alias) : std::nullopt, type, mac, running,
			 vlan, multicast});
}

void on_addr(int add, int idx, int family, int scope, int flags, unsigned char *address, int prefix, char *label)
{
	addrs.push_back({add, idx, family, scope, flags, ip_text(family, address), prefix,
			 label ? std::optional<std::string>(label) : std::nullopt});
}

void on_route(int add, int family, int table, char *gw, char *dst, int prefix, int metric, int oif, int protocol)
{
	// Both pointers are raw address bytes in spite of their char type, and ip_text turns them into
	// text.
	routes.push_back({add, family, table, ip_text(family, gw), ip_text(family, dst), prefix, metric, oif, protocol});
}

class NetmonDecode : public ::testing::Test {
protected:
	void SetUp() override
	{
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		// Installed again for each test because the callbacks stay with the monitor:
		// MessagesWithoutACallbackAreIgnored replaces them with null.
		netmon_init(on_link, on_addr, on_route, nullptr);
		links.clear();
		addrs.clear();
		routes.clear();
	}
};

const uint8_t mac1[6] = {0x02, 0x4b, 0x45, 0x53, 0x54, 0x01};

} // namespace

TEST_F(NetmonDecode, LinkMessages)
{
	// One datagram with four messages. They are decoded in order, so links[n] belongs to the nth
	// call of link() here.
	nl_builder b;
	b.link(RTM_NEWLINK, 2, "eth0", IFF_UP | IFF_RUNNING | IFF_MULTICAST, mac1);
	b.link(RTM_NEWLINK, 5, "eth.phone", IFF_UP | IFF_RUNNING, nullptr, 20);
	b.link(RTM_NEWLINK, 3, "eth1", IFF_UP | IFF_MULTICAST);	// up, no carrier
	b.link(RTM_DELLINK, 5, "eth.phone", 0, nullptr, 20);
	b.dispatch();
	ASSERT_EQ(links.size(), 4u);
	EXPECT_EQ(links[0].add, 1);
	EXPECT_EQ(links[0].idx, 2);
	EXPECT_EQ(links[0].name, "eth0");
	EXPECT_EQ(links[0].mac, std::optional<std::string>("02:4B:45:53:54:01"));
	EXPECT_EQ(links[0].running, 1);
	EXPECT_EQ(links[0].multicast, 1);
	// 65535 stands for "no VLAN" and lies outside the 12-bit range of real ids.
	EXPECT_EQ(links[0].vlan, 65535);
	EXPECT_EQ(links[0].alias, std::nullopt);
	EXPECT_EQ(links[1].vlan, 20);
	EXPECT_EQ(links[1].multicast, 0);
	EXPECT_EQ(links[1].mac, std::nullopt);
	// IFF_UP was set on this link but IFF_RUNNING was not: running follows the carrier, not the
	// administrative state.
	EXPECT_EQ(links[2].running, 0);
	EXPECT_EQ(links[3].add, 0);
	EXPECT_EQ(links[3].idx, 5);
}

TEST_F(NetmonDecode, LinkAttributesAreBoundedAndCheckedForSize)
{
	ifinfomsg ifi{};
	ifi.ifi_index = 9;
	ifi.ifi_flags = IFF_RUNNING;
	// Name without terminator, longer than IFNAMSIZ, last in the datagram.
	const std::string longname(40, 'n');
	const uint8_t short_mac[4] = {1, 2, 3, 4};
	nl_builder b;
	// The 4-byte address comes first, so the alias and name behind it also show that an undersized
	// attribute is skipped without ending the walk through the message.
	b.msg(RTM_NEWLINK).body(ifi).attr(IFLA_ADDRESS, short_mac, sizeof short_mac).attr_str(IFLA_IFALIAS, "uplink")
		.attr(IFLA_IFNAME, longname.data(), longname.size());
	b.dispatch();
	ASSERT_EQ(links.size(), 1u);
	// The 40 characters are cut to IFNAMSIZ - 1, leaving room for a terminator: 15 of them with
	// Linux's IFNAMSIZ of 16.
	EXPECT_EQ(links[0].name, std::string(IFNAMSIZ - 1, 'n'));
	EXPECT_EQ(links[0].mac, std::nullopt);
	EXPECT_EQ(links[0].alias, std::optional<std::string>("uplink"));

	// No name at all: an empty name rather than a null pointer.
	links.clear();
	nl_builder().msg(RTM_NEWLINK).body(ifi).dispatch();
	ASSERT_EQ(links.size(), 1u);
	EXPECT_EQ(links[0].name, "");

	// Link info that is not a VLAN, a VLAN without data, a one-byte VLAN id.
	struct vlan_case {
		const char *what;
		std::string kind;
		bool with_data;
		// Number of bytes of the id that are put into IFLA_VLAN_ID; a full id takes 2.
		size_t id_len;
		int want;
	};
	const vlan_case cases[] = {
		{"macvlan", "macvlan", true, 2, 65535},
		{"vlan without data", "vlan", false, 2, 65535},
		{"short vlan id", "vlan", true, 1, 65535},
		{"vlanx is not vlan", "vlanx", true, 2, 65535},
		{"vlan 4094", "vlan", true, 2, 4094},
	};
	// Four of the five cases must end at 65535 although three of them carry id bytes. A decoder
	// matching just the first four letters of the kind would report 4094 for "vlanx".
	for (const auto &c : cases) {
		links.clear();
		nl_builder v;
		v.msg(RTM_NEWLINK).body(ifi).attr_str(IFLA_IFNAME, "v0").nest_begin(IFLA_LINKINFO).attr_str(IFLA_INFO_KIND, c.kind);
		if (c.with_data) {
			const uint16_t id = 4094;
			v.nest_begin(IFLA_INFO_DATA).attr(IFLA_VLAN_ID, &id, c.id_len).nest_end();
		}
		v.nest_end();
		v.dispatch();
		ASSERT_EQ(links.size(), 1u) << c.what;
		EXPECT_EQ(links[0].vlan, c.want) << c.what;
	}
}

// What a current kernel sends with every link and address event: attributes
// across the whole range the kernel headers define, nests with the nested
// flag set, IFLA_VLAN_PROTOCOL inside a VLAN's data, IFA_FLAGS. None of it
// is unexpected; only a type beyond what the headers know is reported, and
// that once, not with every message.
TEST_F(NetmonDecode, CurrentKernelAttributesAreKnownAndNewerOnesReportedOnce)
{
	// The flag is a high bit within the attribute type, so the decoder has to mask it off before
	// it looks the type up or compares it with the maximum.
	const uint16_t nested = NLA_F_NESTED;
	// The last type the headers define is __IFLA_MAX - 1, so this one is beyond their range
	// whichever headers the build uses.
	const uint16_t newer = static_cast<uint16_t>(__IFLA_MAX + 2);
	const uint16_t proto = htons(0x8100);
	for (int round = 0; round < 3; ++round) {
		ifinfomsg ifi{};
		ifi.ifi_index = 7;
		ifi.ifi_flags = IFF_RUNNING;
		nl_builder b;
		b.msg(RTM_NEWLINK).body(ifi).attr_str(IFLA_IFNAME, "eth.phone").attr_u32(IFLA_TXQLEN, 1000)
			.attr_u32(IFLA_GROUP, 0).attr_u32(IFLA_PROMISCUITY, 0).attr_u32(IFLA_CARRIER_CHANGES, 2)
			.attr_u32(IFLA_GSO_MAX_SEGS, 65535).attr_u32(IFLA_GSO_MAX_SIZE, 65536)
			.attr_u32(IFLA_CARRIER_UP_COUNT, 1).attr_u32(IFLA_MIN_MTU, 68).attr_u32(IFLA_MAX_MTU, 65535)
			.attr_u32(IFLA_TSO_MAX_SEGS, 65535);
		b.nest_begin(IFLA_PROP_LIST | nested).attr_str(IFLA_ALT_IFNAME, "voip0").nest_end();
		b.nest_begin(IFLA_LINKINFO).attr_str(IFLA_INFO_KIND, "vlan");
		// The first nest_end closes the empty QoS nest and the second closes IFLA_INFO_DATA;
		// IFLA_LINKINFO stays open until the nest_end after it.
		b.nest_begin(IFLA_INFO_DATA | nested).attr_u16(IFLA_VLAN_ID, 20).attr_u16(IFLA_VLAN_PROTOCOL, proto)
			.nest_begin(IFLA_VLAN_INGRESS_QOS).nest_end().nest_end();
		b.nest_end();
		// Round 0 has known types alone; rounds 1 and 2 both carry the newer one. It is thus sent
		// twice, and a single warning proves that the repeat was suppressed.
		if (round > 0)
			b.attr_u32(newer, 1);
		ifaddrmsg ifa{};
		ifa.ifa_family = AF_INET;
		ifa.ifa_prefixlen = 24;
		ifa.ifa_index = 7;
		b.msg(RTM_NEWADDR).body(ifa).attr_in4(IFA_ADDRESS, "10.0.0.2").attr_in4(IFA_LOCAL, "10.0.0.2")
			.attr_str(IFA_LABEL, "eth.phone").attr_u32(IFA_FLAGS, 0x80).attr_u32(IFA_RT_PRIORITY, 0);
		b.dispatch();
	}
	ASSERT_EQ(links.size(), 3u);
	ASSERT_EQ(addrs.size(), 3u);
	for (const auto &l : links) {
		EXPECT_EQ(l.name, "eth.phone");
		EXPECT_EQ(l.vlan, 20);
	}
	EXPECT_EQ(addrs[2].address, std::optional<std::string>("10.0.0.2"));
	const std::string once = "unknown type " + std::to_string(newer) + ", type_max=" + std::to_string(__IFLA_MAX);
	EXPECT_EQ(log_count(once, KESTLOG_LEVEL_WARNING), 1) << log_dump();
	// The one line is the warning counted above, so none of the other attributes, nested or not,
	// was logged.
	EXPECT_EQ(log_lines().size(), 1u) << log_dump();
}

TEST_F(NetmonDecode, ShortBodiesAreDroppedWithAWarning)
{
	struct short_case {
		uint16_t type;
		size_t body;
		const char *warning;
	};
	// The first three bodies are one byte short of their fixed header, the closest a length check
	// can be to passing; the last message has no body at all.
	const short_case cases[] = {
		{RTM_NEWLINK, sizeof(ifinfomsg) - 1, "short link message"},
		{RTM_DELADDR, sizeof(ifaddrmsg) - 1, "short address message"},
		{RTM_NEWROUTE, sizeof(rtmsg) - 1, "short route message"},
		{RTM_DELROUTE, 0, "short route message"},
	};
	for (const auto &c : cases) {
		// Two cases share the same warning text, so the log is emptied per case to make a count of
		// 1 belong to the current message.
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		std::vector<uint8_t> body(c.body, 0xFF);
		nl_builder b;
		b.msg(c.type);
		if (!body.empty())
			b.raw(body.data(), body.size());
		b.dispatch();
		EXPECT_EQ(log_count(c.warning, KESTLOG_LEVEL_WARNING), 1) << c.warning << "\n" << log_dump();
	}
	// The records are not cleared between cases, so this covers all four messages.
	EXPECT_TRUE(links.empty());
	EXPECT_TRUE(addrs.empty());
	EXPECT_TRUE(routes.empty());
}

TEST_F(NetmonDecode, AddressMessages)
{
	ifaddrmsg ifa{};
	ifa.ifa_family = AF_INET;
	ifa.ifa_prefixlen = 24;
	ifa.ifa_index = 2;
	ifa.ifa_flags = IFA_F_PERMANENT;
	nl_builder b;
	// Point-to-point: local and peer; the local one is reported.
	b.msg(RTM_NEWADDR).body(ifa).attr_in4(IFA_ADDRESS, "10.0.0.2").attr_in4(IFA_LOCAL, "10.0.0.1").attr_str(IFA_LABEL, "eth0:1");
	b.addr(RTM_NEWADDR, 3, AF_INET6, "fe80::1", 64, 253, IFA_F_TENTATIVE);
	b.addr(RTM_DELADDR, 3, AF_INET6, "fd12::1", 64);
	ifa.ifa_family = AF_INET;
	// Two bytes where an IPv4 address needs four. The message is still reported, which is why four
	// records are expected, but with a null address.
	uint8_t half[2] = {10, 0};
	b.msg(RTM_NEWADDR).body(ifa).attr(IFA_LOCAL, half, sizeof half);	// too short: no address
	b.dispatch();
	ASSERT_EQ(addrs.size(), 4u);
	// IFA_LOCAL wins although IFA_ADDRESS, the peer here, comes first in the message.
	EXPECT_EQ(addrs[0].address, std::optional<std::string>("10.0.0.1"));
	EXPECT_EQ(addrs[0].label, std::optional<std::string>("eth0:1"));
	EXPECT_EQ(addrs[0].prefix, 24);
	EXPECT_EQ(addrs[0].flags, IFA_F_PERMANENT);
	EXPECT_EQ(addrs[0].add, 1);
	EXPECT_EQ(addrs[1].family, AF_INET6);
	EXPECT_EQ(addrs[1].address, std::optional<std::string>("fe80::1"));
	EXPECT_EQ(addrs[1].scope, 253);
	EXPECT_EQ(addrs[1].flags, IFA_F_TENTATIVE);
	EXPECT_EQ(addrs[1].label, std::nullopt);
	EXPECT_EQ(addrs[2].add, 0);
	EXPECT_EQ(addrs[3].address, std::nullopt);
}

TEST_F(NetmonDecode, RouteMessages)
{
	nl_builder b;
	// A default route: no destination and prefix length 0. The recorder sees a null destination,
	// not 0.0.0.0.
	b.route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2, 0, RT_TABLE_MAIN, RTPROT_STATIC);
	b.route(RTM_NEWROUTE, AF_INET, "224.0.0.0", 4, nullptr, -1, 7, RT_TABLE_LOCAL, RTPROT_KERNEL);
	b.route(RTM_DELROUTE, AF_INET6, "2001:db8::", 32, "fe80::1", 3, 1024);
	rtmsg rtm{};
	rtm.rtm_family = AF_INET;
	rtm.rtm_dst_len = 8;
	rtm.rtm_table = RT_TABLE_MAIN;
	const uint8_t three[3] = {10, 0, 0};
	const uint16_t short_oif = 4;
	// Each attribute is one or two bytes short of the four it needs. The header is complete, so
	// the route itself is still reported.
	b.msg(RTM_NEWROUTE).body(rtm).attr(RTA_DST, three, 3).attr(RTA_OIF, &short_oif, 2).attr(RTA_PRIORITY, three, 3);
	b.dispatch();
	ASSERT_EQ(routes.size(), 4u);
	EXPECT_EQ(routes[0].destination, std::nullopt);
	EXPECT_EQ(routes[0].gateway, std::optional<std::string>("192.168.1.1"));
	EXPECT_EQ(routes[0].prefix, 0);
	EXPECT_EQ(routes[0].oif, 2);
	EXPECT_EQ(routes[0].metric, 0);
	EXPECT_EQ(routes[0].protocol, RTPROT_STATIC);
	EXPECT_EQ(routes[0].table, RT_TABLE_MAIN);
	// An absent output interface is reported as -1, while an absent metric is reported as 0, as in
	// routes[0].
	EXPECT_EQ(routes[1].oif, -1);
	EXPECT_EQ(routes[1].metric, 7);
	EXPECT_EQ(routes[1].destination, std::optional<std::string>("224.0.0.0"));
	EXPECT_EQ(routes[1].gateway, std::nullopt);
	EXPECT_EQ(routes[1].table, RT_TABLE_LOCAL);
	EXPECT_EQ(routes[2].add, 0);
	EXPECT_EQ(routes[2].family, AF_INET6);
	EXPECT_EQ(routes[2].gateway, std::optional<std::string>("fe80::1"));
	EXPECT_EQ(routes[2].metric, 1024);
	// Undersized attributes count as absent.
	EXPECT_EQ(routes[3].destination, std::nullopt);
	EXPECT_EQ(routes[3].oif, -1);
	EXPECT_EQ(routes[3].metric, 0);
}

TEST_F(NetmonDecode, MessagesWithoutACallbackAreIgnored)
{
	// Takes out the recorders that SetUp installed, so the decoder meets well-formed messages of
	// all three kinds with nobody to give them to.
	netmon_init(nullptr, nullptr, nullptr, nullptr);
	nl_builder b;
	b.link(RTM_NEWLINK, 2, "eth0", 0).addr(RTM_NEWADDR, 2, AF_INET, "10.0.0.1", 8).route(RTM_NEWROUTE, AF_INET, nullptr, 0, nullptr, 2);
	b.dispatch();
	EXPECT_TRUE(links.empty() && addrs.empty() && routes.empty());
	// A missing callback is a normal setup and must not log a warning.
	EXPECT_TRUE(log_lines().empty()) << log_dump();
}
