// The kernel requests, byte for byte: message type, flags, body and the
// attribute tree the kernel parses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <net/if.h>

#include "interface.h"
#include "netd_fakes.h"

using namespace netd_test;

namespace {

// Calls the daemon's request functions and checks the netlink messages the recorder caught, down
// to the order of attributes, along with the log lines. Recorder and log are shared by all tests,
// so the fixture empties both before each one. Where a test makes several calls, it empties the
// recorder in between or looks at the last request, because only() expects exactly one. The
// reference only() returns is an element of the recorder's list and ends with the next
// rec().clear(). Nested attributes are unpacked level by level in expect_vlan_info.
class Requests : public ::testing::Test {
protected:
	void SetUp() override
	{
		rec().clear();
		netd_test::log_clear();
	}
	// Uses EXPECT because the ASSERT macros return nothing and cannot stand in a function with a
	// result. With more than one request the test fails but goes on with the newest.
	const request &only()
	{
		EXPECT_EQ(rec().requests.size(), 1u);
		return rec().requests.back();
	}
};

// Copies the bytes, since an attribute's payload in a vector has no promised alignment for
// uint32_t. The value is taken in host byte order, and v must hold at least four bytes.
uint32_t u32(const std::vector<uint8_t> &v)
{
	uint32_t x = 0;
	memcpy(&x, v.data(), 4);
	return x;
}

std::string v4(const std::vector<uint8_t> &v)
{
	char t[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, v.data(), t, sizeof t);
	return t;
}

TEST_F(Requests, LinkUpTakesAnyNonZeroAsUp)
{
	// State 5 must come out as plain IFF_UP, not be copied into the flags, where its other bit
	// would mean something else.
	setup_link(3, 5);
	const request &r = only();
	EXPECT_EQ(r.type(), RTM_NEWLINK);
	EXPECT_EQ(r.flags(), NLM_F_REQUEST);
	EXPECT_EQ(r.body<ifinfomsg>()->ifi_index, 3);
	EXPECT_EQ(r.body<ifinfomsg>()->ifi_flags, IFF_UP);
	// ifi_change names the flags to alter, so the interface's other flags keep their values.
	EXPECT_EQ(r.body<ifinfomsg>()->ifi_change, IFF_UP);
	// Header and body only: a change of state carries no attributes.
	EXPECT_EQ(r.hdr()->nlmsg_len, NLMSG_LENGTH(sizeof(ifinfomsg)));
	EXPECT_TRUE(netd_test::log_has("kest_netd: Set link up for interface 3"));
	// The recorder still holds the first request, so the second is read from the back.
	setup_link(3, 0);
	EXPECT_EQ(rec().requests.back().body<ifinfomsg>()->ifi_flags, 0u);
}

TEST_F(Requests, MacAddressAndAlias)
{
	setup_if_address(2, "02:4B:45:53:54:01");
	auto a = attrs_of<ifinfomsg>(only());
	ASSERT_EQ(a.count(IFLA_ADDRESS), 1u);
	EXPECT_EQ(a.find(IFLA_ADDRESS)->second, (std::vector<uint8_t>{0x02, 0x4B, 0x45, 0x53, 0x54, 0x01}));

	rec().clear();
	// Three groups instead of six are refused with a log line, and no shortened address is sent.
	setup_if_address(2, "02:4B:45");
	EXPECT_TRUE(rec().requests.empty());
	EXPECT_TRUE(netd_test::log_has("kest_netd: invalid address 02:4B:45"));

	setup_if_alias(2, "eth.voip");
	a = attrs_of<ifinfomsg>(only());
	const auto &alias = a.find(IFLA_IFALIAS)->second;
	// The length 9 takes in the literal's terminator after its 8 characters; without it the
	// expected text would stop at the 8.
	EXPECT_EQ(std::string(alias.begin(), alias.end()), std::string("eth.voip", 9));	// with its zero
}

// The VLAN link information: kind, optional id, eight egress mappings all
// to the one priority.
void expect_vlan_info(const request &r, int want_id, int prio)
{
	auto top = attrs_of<ifinfomsg>(r);
	ASSERT_EQ(top.count(IFLA_LINKINFO), 1u);
	const auto &li = top.find(IFLA_LINKINFO)->second;
	// Each payload is again a list of attributes, so the descent goes from IFLA_LINKINFO to
	// IFLA_INFO_DATA to IFLA_VLAN_EGRESS_QOS to the single mappings.
	auto info = parse_attrs(li.data(), li.size());
	const auto &kind = info.find(IFLA_INFO_KIND)->second;
	EXPECT_EQ(std::string(kind.begin(), kind.end()), "vlan");	// no terminating zero
	const auto &data = info.find(IFLA_INFO_DATA)->second;
	auto vlan = parse_attrs(data.data(), data.size());
	// Zero and negative both stand for no id attribute: creation without an id passes 0, a change
	// of priority -1.
	if (want_id > 0) {
		ASSERT_EQ(vlan.count(IFLA_VLAN_ID), 1u);
		uint16_t id = 0;
		// The id attribute is 16 bits wide, hence two bytes and not the four that u32() reads.
		memcpy(&id, vlan.find(IFLA_VLAN_ID)->second.data(), 2);
		EXPECT_EQ(id, want_id);
	} else {
		EXPECT_EQ(vlan.count(IFLA_VLAN_ID), 0u);
	}
	const auto &eg = vlan.find(IFLA_VLAN_EGRESS_QOS)->second;
	auto maps = parse_attrs(eg.data(), eg.size());
	ASSERT_EQ(maps.count(IFLA_VLAN_QOS_MAPPING), 8u);
	uint32_t from = 0;
	// The eight mappings share one attribute type and are told apart by position only. For prio 5
	// they must come as 0 to 5, 1 to 5 and so on up to 7 to 5.
	for (auto it = maps.begin(); it != maps.end(); ++it, ++from) {
		ifla_vlan_qos_mapping m{};
		ASSERT_EQ(it->second.size(), sizeof m);
		memcpy(&m, it->second.data(), sizeof m);
		EXPECT_EQ(m.from, from);
		EXPECT_EQ(m.to, static_cast<uint32_t>(prio));
	}
}

TEST_F(Requests, VlanCreation)
{
	setup_vlan_interface(2, "eth.phone", 10, 5);
	const request &r = only();
	EXPECT_EQ(r.type(), RTM_NEWLINK);
	EXPECT_EQ(r.flags(), 0x501);
	// The new interface has no index yet; the port it sits on goes into IFLA_LINK instead.
	EXPECT_EQ(r.body<ifinfomsg>()->ifi_index, 0);
	EXPECT_EQ((attr_order<ifinfomsg>(r)), (std::vector<int>{IFLA_LINK, IFLA_IFNAME, IFLA_LINKINFO}));
	auto a = attrs_of<ifinfomsg>(r);
	EXPECT_EQ(u32(a.find(IFLA_LINK)->second), 2u);
	expect_vlan_info(r, 10, 5);
	EXPECT_TRUE(netd_test::log_has("kest_netd: Setting up vlan id 10 prio 5 for interface 2"));
}

TEST_F(Requests, VlanCreationWithoutIdOrName)
{
	// A null name and an id of 0 leave their attributes out instead of sending them empty.
	setup_vlan_interface(2, nullptr, 0, 3);
	const request &r = only();
	EXPECT_EQ((attr_order<ifinfomsg>(r)), (std::vector<int>{IFLA_LINK, IFLA_LINKINFO}));
	expect_vlan_info(r, 0, 3);
}

TEST_F(Requests, VlanPriorityAndRemoval)
{
	change_vlan_priority(7, 6);
	const request &r = only();
	EXPECT_EQ(r.flags(), NLM_F_REQUEST);
	EXPECT_EQ(r.body<ifinfomsg>()->ifi_index, 7);
	// The interface is addressed by its index, so the request carries no VLAN id.
	expect_vlan_info(r, -1, 6);
	rec().clear();
	remove_vlan_interface(7);
	EXPECT_EQ(only().type(), RTM_DELLINK);
	EXPECT_EQ(only().body<ifinfomsg>()->ifi_index, 7);
}

TEST_F(Requests, Addresses)
{
	setup_address(2, "10.99.0.20", 24, "eth0");
	const request &r = only();
	EXPECT_EQ(r.type(), RTM_NEWADDR);
	EXPECT_EQ(r.body<ifaddrmsg>()->ifa_family, AF_INET);
	EXPECT_EQ(r.body<ifaddrmsg>()->ifa_prefixlen, 24);
	EXPECT_EQ(r.body<ifaddrmsg>()->ifa_index, 2u);
	EXPECT_EQ((attr_order<ifaddrmsg>(r)), (std::vector<int>{IFA_LOCAL, IFA_LABEL}));
	EXPECT_EQ(v4(attrs_of<ifaddrmsg>(r).find(IFA_LOCAL)->second), "10.99.0.20");
	EXPECT_TRUE(netd_test::log_has("kest_netd: Setting v4 address 10.99.0.20/24 on interface 2 label eth0"));

	rec().clear();
	setup_address(2, nullptr, 24, "eth0");	// label first when there is no address
	EXPECT_EQ((attr_order<ifaddrmsg>(only())), (std::vector<int>{IFA_LABEL}));

	rec().clear();
	del_address(2, "10.99.0.20", 24);
	EXPECT_EQ(only().type(), RTM_DELADDR);
	EXPECT_EQ((attr_order<ifaddrmsg>(only())), (std::vector<int>{IFA_LOCAL}));
	// Without a label the request has no IFA_LABEL, and the log says "none" in its place.
	EXPECT_TRUE(netd_test::log_has("kest_netd: Removing v4 address 10.99.0.20/24 on interface 2 label none"));

	rec().clear();
	setup_address(2, "10.99.0.300", 24, "eth0");	// refused, not sent as 0.0.0.0
	EXPECT_TRUE(rec().requests.empty());
}

TEST_F(Requests, DefaultRouteHasGatewayAndNoDestination)
{
	// A prefix of 0 leaves RTA_DST out, which is how rtnetlink writes a default route; the metric
	// 7 appears as RTA_PRIORITY.
	setup_route("0.0.0.0", 0, "10.99.0.1", 2, 7);
	const request &r = only();
	EXPECT_EQ(r.type(), RTM_NEWROUTE);
	EXPECT_EQ(r.flags(), NLM_F_REQUEST | NLM_F_CREATE);
	const rtmsg *rt = r.body<rtmsg>();
	EXPECT_EQ(rt->rtm_dst_len, 0);
	EXPECT_EQ(rt->rtm_table, RT_TABLE_MAIN);
	EXPECT_EQ(rt->rtm_protocol, RTPROT_STATIC);
	EXPECT_EQ(rt->rtm_scope, RT_SCOPE_UNIVERSE);
	EXPECT_EQ(rt->rtm_type, RTN_UNICAST);
	EXPECT_EQ((attr_order<rtmsg>(r)), (std::vector<int>{RTA_GATEWAY, RTA_PRIORITY, RTA_OIF}));
	auto a = attrs_of<rtmsg>(r);
	EXPECT_EQ(v4(a.find(RTA_GATEWAY)->second), "10.99.0.1");
	EXPECT_EQ(u32(a.find(RTA_PRIORITY)->second), 7u);
	EXPECT_EQ(u32(a.find(RTA_OIF)->second), 2u);
}

TEST_F(Requests, MulticastRouteHasDestinationAndLinkScope)
{
	// Without a gateway the destination is reached directly, hence link scope. Metric 0 leaves
	// RTA_PRIORITY out.
	setup_route("224.0.0.0", 4, nullptr, 2, 0);
	const request &r = only();
	EXPECT_EQ(r.body<rtmsg>()->rtm_scope, RT_SCOPE_LINK);
	EXPECT_EQ(r.body<rtmsg>()->rtm_dst_len, 4);
	EXPECT_EQ((attr_order<rtmsg>(r)), (std::vector<int>{RTA_DST, RTA_OIF}));
	EXPECT_EQ(v4(attrs_of<rtmsg>(r).find(RTA_DST)->second), "224.0.0.0");

	rec().clear();
	setup_route("0.0.0.0", 0, "10.99.0.1", -1, 0);	// no metric, no interface
	EXPECT_EQ((attr_order<rtmsg>(only())), (std::vector<int>{RTA_GATEWAY}));
}

TEST_F(Requests, RouteDeletionHasNoProtocolAndNoMetric)
{
	del_route("0.0.0.0", 0, "10.99.0.1", 2);
	const request &r = only();
	EXPECT_EQ(r.type(), RTM_DELROUTE);
	EXPECT_EQ(r.flags(), NLM_F_REQUEST);
	// In a deletion the kernel takes protocol 0 and a missing metric as matching any, so the route
	// goes whoever set it.
	EXPECT_EQ(r.body<rtmsg>()->rtm_protocol, 0);
	EXPECT_EQ((attr_order<rtmsg>(r)), (std::vector<int>{RTA_GATEWAY, RTA_OIF}));
	EXPECT_TRUE(netd_test::log_has("kest_netd: Removing v4 route 0.0.0.0/0 via 10.99.0.1 over interface 2 metric 0"));
}

TEST(GetPrefix, Table)
{
	const struct {
		const char *mask;
		int prefix;
	} cases[] = {
		{"255.255.255.0", 24}, {nullptr, 0}, {"not an address", 32}, {"255.255.255.255", 32},
		{"0.0.0.0", 0},	{"255.0.255.0", 24},	     {"255.255.240.0", 20},  {"128.0.0.0", 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(get_prefix(c.mask), c.prefix) << (c.mask != nullptr ? c.mask : "null");
}

} // namespace
