// The interface state machine and the address/route reconciliation, driven
// by the link, address and route messages the kernel would send, through the
// real monitor library and cache. Requests are recorded, not sent. The
// scenario runs in order: each test starts from where the previous one left
// the kernel and the daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <net/if.h>

#include "interface.h"
#include "interface_config.h"
#include "netd_fakes.h"
#include "netd_main.h"
#include "netd_tvr.h"
#include "routes.h"

using namespace netd_test;

namespace {

constexpr int kEth = 2;

std::vector<int> types()
{
	std::vector<int> t;
	for (const auto &r : rec().requests)
		t.push_back(r.type());
	return t;
}

std::string addr_of(const request &r)
{
	auto a = attrs_of<ifaddrmsg>(r);
	auto it = a.find(IFA_LOCAL);
	if (it == a.end())
		return "";
	char t[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, it->second.data(), t, sizeof t);
	return t;
}

std::string route_text(const request &r)
{
	auto a = attrs_of<rtmsg>(r);
	char d[INET_ADDRSTRLEN] = "0.0.0.0";
	char g[INET_ADDRSTRLEN] = "-";
	if (auto it = a.find(RTA_DST); it != a.end())
		inet_ntop(AF_INET, it->second.data(), d, sizeof d);
	if (auto it = a.find(RTA_GATEWAY); it != a.end())
		inet_ntop(AF_INET, it->second.data(), g, sizeof g);
	return std::string(r.type() == RTM_NEWROUTE ? "add " : "del ") + d + "/" +
	       std::to_string(r.body<rtmsg>()->rtm_dst_len) + " via " + g;
}

void static_params(const char *ip, const char *mask, const char *gw)
{
	memset(&params, 0, sizeof params);
	params.dhcp = false;
	snprintf(params.ownIP, sizeof params.ownIP, "%s", ip);
	snprintf(params.netmask, sizeof params.netmask, "%s", mask);
	snprintf(params.gateway, sizeof params.gateway, "%s", gw);
}

class State : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		interfaces_init();
		routes_init();
		const netd_loop_flags f{1, 1, 0, 0};
		netd_set_loop_flags(&f);
	}
	void SetUp() override
	{
		rec().clear();
		netd_test::log_clear();
	}
};

TEST_F(State, PortDownIsBroughtUp)
{
	static_params("10.99.0.20", "255.255.255.0", "10.99.0.1");
	feed_link(RTM_NEWLINK, kEth, "eth0", false);
	EXPECT_EQ(if_states[ETH_IDX].index, kEth);
	EXPECT_EQ(if_states[ETH_IDX].state, 0);
	ASSERT_EQ(types(), (std::vector<int>{RTM_NEWLINK}));
	EXPECT_EQ(rec().requests[0].body<ifinfomsg>()->ifi_flags, IFF_UP);

	rec().clear();	// the same state reported again changes nothing
	feed_link(RTM_NEWLINK, kEth, "eth0", false);
	EXPECT_TRUE(rec().requests.empty());
}

// Before the settings were put onto the port in this run, its addresses are
// not judged: a restarted daemon must not remove the address it is about
// to want again, nor a lease the running client holds.
TEST_F(State, AddressesBeforeTheFirstConfigurationAreLeftAlone)
{
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 24, "eth0");
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.130", 24, "eth0");
	setup_pending_interfaces();
	EXPECT_TRUE(rec().requests.empty());
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 24, "eth0");
	feed_addr(RTM_DELADDR, kEth, "10.99.0.130", 24, "eth0");
	EXPECT_TRUE(rec().requests.empty());
}

TEST_F(State, StaticConfigurationOnRunningPort)
{
	feed_link(RTM_NEWLINK, kEth, "eth0", true);
	// alias, address with the interface name as label, default gateway and
	// the multicast route in the same pass
	ASSERT_EQ(types(), (std::vector<int>{RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWROUTE}));
	EXPECT_EQ(addr_of(rec().requests[1]), "10.99.0.20");
	EXPECT_EQ(rec().requests[1].body<ifaddrmsg>()->ifa_prefixlen, 24);
	EXPECT_EQ(route_text(rec().requests[2]), "add 0.0.0.0/0 via 10.99.0.1");
	EXPECT_EQ(route_text(rec().requests[3]), "add 224.0.0.0/4 via -");
	EXPECT_EQ(rec().symlinks, (std::vector<std::string>{"/data/etc/resolv.switch -> /data/etc/resolv.conf"}));
	EXPECT_TRUE(netd_test::log_has("kest_netd: VLAN disabled"));
	EXPECT_EQ(rec().switch_calls, 1);
}

TEST_F(State, AddressesReconciled)
{
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 24, "eth0");	// ours: nothing to do
	EXPECT_TRUE(rec().requests.empty());
	EXPECT_TRUE(netd_test::log_has("kest_netd: address 10.99.0.20/255.255.255.0 already set with label eth0"));

	feed_addr(RTM_NEWADDR, kEth, "10.99.0.77", 16, "eth0:x");	// foreign: dropped
	ASSERT_EQ(types(), (std::vector<int>{RTM_DELADDR}));
	EXPECT_EQ(addr_of(rec().requests[0]), "10.99.0.77");
	EXPECT_EQ(rec().requests[0].body<ifaddrmsg>()->ifa_prefixlen, 16);
	feed_addr(RTM_DELADDR, kEth, "10.99.0.77", 16, "eth0:x");
}

TEST_F(State, SameAddressWithOtherMaskIsReplaced)
{
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 24, "eth0");
	rec().clear();
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 16, "eth0");
	// the new one first, so the interface never passes through having none
	ASSERT_EQ(types(), (std::vector<int>{RTM_NEWADDR, RTM_DELADDR}));
	EXPECT_EQ(rec().requests[0].body<ifaddrmsg>()->ifa_prefixlen, 24);
	EXPECT_EQ(rec().requests[1].body<ifaddrmsg>()->ifa_prefixlen, 16);
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 24, "eth0");
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 16, "eth0");

	// Same address and prefix under a foreign label: that one has to go
	// first, the kernel would refuse a second 10.99.0.20/24.
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 24, "eth0");
	rec().clear();
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 24, "eth0:x");
	ASSERT_EQ(types(), (std::vector<int>{RTM_DELADDR, RTM_NEWADDR}));
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 24, "eth0:x");
	feed_addr(RTM_NEWADDR, kEth, "10.99.0.20", 24, "eth0");
}

TEST_F(State, GatewaysReconciledAfterQuietPeriod)
{
	feed_route(RTM_NEWROUTE, "10.99.0.0", 24, nullptr, kEth, 0, RTPROT_KERNEL);
	feed_route(RTM_NEWROUTE, "0.0.0.0", 0, "10.99.0.1", kEth, 0, RTPROT_STATIC);	// ours
	feed_route(RTM_NEWROUTE, "10.5.0.0", 16, nullptr, kEth, 0, RTPROT_STATIC);	// stale static
	feed_route(RTM_NEWROUTE, "0.0.0.0", 0, "10.99.0.254", kEth, 1002, 16);		// a DHCP client's
	netd_loop_flags f{};
	netd_get_loop_flags(&f);
	ASSERT_EQ(f.route_changed, 1);
	EXPECT_EQ(netd_poll_timeout(&f, 2000000000), 10);
	EXPECT_TRUE(rec().requests.empty());	// nothing before the quiet period
	netd_on_quiet_period(2000000000);
	std::vector<std::string> got;
	for (const auto &r : rec().requests)
		got.push_back(route_text(r));
	EXPECT_EQ(got, (std::vector<std::string>{"del 10.5.0.0/16 via -", "add 224.0.0.0/4 via -"}));
	EXPECT_TRUE(netd_test::log_has(
		"kest_netd: route 10.99.0.0/24=>0.0.0.0 metric 0 oif 2 was set by the kernel, leaving alone"));
	EXPECT_TRUE(netd_test::log_has(
		"kest_netd: route 0.0.0.0/0=>10.99.0.254 metric 1002 oif 2 was not set by us, leaving alone"));
	EXPECT_TRUE(netd_test::log_has("kest_netd: route 0.0.0.0/0=>10.99.0.1 metric 0 oif 2 already set"));
	feed_route(RTM_DELROUTE, "10.5.0.0", 16, nullptr, kEth, 0, RTPROT_STATIC);	// the kernel did as asked
}

TEST_F(State, StaticRouteWithOtherMetricIsReplaced)
{
	feed_route(RTM_NEWROUTE, "224.0.0.0", 4, nullptr, kEth, 0, RTPROT_STATIC);
	feed_route(RTM_DELROUTE, "0.0.0.0", 0, "10.99.0.1", kEth, 0, RTPROT_STATIC);
	feed_route(RTM_NEWROUTE, "0.0.0.0", 0, "10.99.0.1", kEth, 5, RTPROT_STATIC);
	rec().clear();
	setup_gateway_config();
	std::vector<std::string> got;
	for (const auto &r : rec().requests)
		got.push_back(route_text(r));
	// Deleted and re-added in the same run.
	EXPECT_EQ(got, (std::vector<std::string>{"del 0.0.0.0/0 via 10.99.0.1", "add 0.0.0.0/0 via 10.99.0.1"}));
	EXPECT_EQ(attrs_of<rtmsg>(rec().requests[1]).count(RTA_OIF), 0u);	// the kernel picks the interface
	EXPECT_EQ(attrs_of<rtmsg>(rec().requests[1]).count(RTA_PRIORITY), 0u);	// metric 0
	feed_route(RTM_DELROUTE, "0.0.0.0", 0, "10.99.0.1", kEth, 5, RTPROT_STATIC);
	feed_route(RTM_NEWROUTE, "0.0.0.0", 0, "10.99.0.1", kEth, 0, RTPROT_STATIC);
}

TEST_F(State, WorkIsDeferredWhileRequestsArePending)
{
	rec().pending = true;
	if_states[ETH_IDX].ipaddr[0] = '\0';
	setup_interface_config(&if_states[ETH_IDX]);
	setup_gateway_config();
	EXPECT_TRUE(rec().requests.empty());
	EXPECT_EQ(if_states[ETH_IDX].pending, 1);
	EXPECT_EQ(route_pending, 1);
	EXPECT_TRUE(netd_test::log_has("kest_netd: setup_interface_config (eth0): requests pending"));
	rec().pending = false;
	setup_pending_interfaces();
	EXPECT_EQ(if_states[ETH_IDX].pending, 0);
	ASSERT_EQ(types(), (std::vector<int>{RTM_DELADDR}));	// no address wanted any more
	snprintf(if_states[ETH_IDX].ipaddr, sizeof if_states[ETH_IDX].ipaddr, "10.99.0.20");
	setup_interface_config(&if_states[ETH_IDX]);
}

TEST_F(State, VlanCreatedWhenEnabled)
{
	vlan_configs[PHONE_IDX] = {1, 10, 5};
	interface_setup();
	EXPECT_TRUE(netd_test::log_has("kest_netd: VLAN enabled"));
	// eth0 loses its address, then the VLAN interface is created
	ASSERT_FALSE(rec().requests.empty());
	const request &last = rec().requests.back();
	EXPECT_EQ(last.type(), RTM_NEWLINK);
	EXPECT_EQ(last.flags(), 0x501);
	EXPECT_EQ(if_states[ETH_IDX].ipaddr[0], '\0');
	EXPECT_TRUE(netd_test::log_has("kest_netd: Setting up vlan id 10 prio 5 for interface 2"));
}

TEST_F(State, VlanInterfaceBroughtUpThenConfigured)
{
	feed_link(RTM_NEWLINK, 5, "eth.phone", false, 10);
	EXPECT_EQ(if_states[PHONE_IDX].index, 5);
	EXPECT_EQ(if_states[PHONE_IDX].vlan_id, 10);
	ASSERT_FALSE(rec().requests.empty());
	EXPECT_EQ(rec().requests.back().type(), RTM_NEWLINK);
	EXPECT_EQ(rec().requests.back().body<ifinfomsg>()->ifi_index, 5);
	EXPECT_EQ(rec().requests.back().body<ifinfomsg>()->ifi_flags, IFF_UP);

	rec().clear();
	feed_link(RTM_NEWLINK, 5, "eth.phone", true, 10);
	EXPECT_TRUE(netd_test::log_has("kest_netd: Setting up prio 5 for interface 5"));
	EXPECT_TRUE(netd_test::log_has("kest_netd: Set alias eth.voip for interface 5"));
	bool addr = false;
	for (const auto &r : rec().requests)
		if (r.type() == RTM_NEWADDR && r.body<ifaddrmsg>()->ifa_index == 5u) {
			addr = true;
			auto a = attrs_of<ifaddrmsg>(r);
			const auto &l = a.find(IFA_LABEL)->second;
			EXPECT_STREQ(reinterpret_cast<const char *>(l.data()), "eth.phone");
		}
	EXPECT_TRUE(addr);
}

TEST_F(State, VlanIdChangeRemovesThenRecreates)
{
	vlan_configs[PHONE_IDX].vlan_id = 20;
	interface_setup();
	EXPECT_TRUE(netd_test::log_has("kest_netd: VLAN id for eth.phone changed from 10 to 20, taking down"));
	ASSERT_FALSE(rec().requests.empty());
	EXPECT_EQ(rec().requests.back().type(), RTM_DELLINK);
	EXPECT_EQ(rec().requests.back().body<ifinfomsg>()->ifi_index, 5);
	EXPECT_EQ(if_states[PHONE_IDX].index, -1);

	rec().clear();	// only the kernel's removal report leads to the new one
	feed_link(RTM_DELLINK, 5, "eth.phone", false, 10);
	EXPECT_EQ(if_states[PHONE_IDX].state, -1);
	ASSERT_FALSE(rec().requests.empty());
	EXPECT_EQ(rec().requests.back().flags(), 0x501);
	EXPECT_TRUE(netd_test::log_has("kest_netd: Setting up vlan id 20 prio 5 for interface 2"));
}

TEST_F(State, VlanDisabledRemovesInterfaceAndConfiguresPort)
{
	feed_link(RTM_NEWLINK, 6, "eth.phone", true, 20);
	rec().clear();
	vlan_configs[PHONE_IDX].state = 0;
	interface_setup();
	EXPECT_TRUE(netd_test::log_has("kest_netd: VLAN disabled"));
	EXPECT_TRUE(netd_test::log_has("kest_netd: Deleting interface 6"));
	EXPECT_TRUE(netd_test::log_has("kest_netd: Set alias eth.voip for interface 2"));
	EXPECT_EQ(if_states[PHONE_IDX].index, -1);
	EXPECT_STREQ(if_states[ETH_IDX].ipaddr, "10.99.0.20");
}

TEST_F(State, DataInterfaceIsTrackedButNeverConfigured)
{
	feed_link(RTM_NEWLINK, 9, "eth.data", true, 30);
	EXPECT_EQ(if_states[DATA_IDX].index, 9);
	for (const auto &r : rec().requests)
		if (r.type() == RTM_NEWADDR) {
			EXPECT_NE(r.body<ifaddrmsg>()->ifa_index, 9u);
		}
	rec().clear();
	feed_link(RTM_NEWLINK, 11, "wlan0", true);
	EXPECT_TRUE(netd_test::log_has("kest_netd: if_change: unknown interface wlan0 (index 11)"));
	EXPECT_TRUE(rec().requests.empty());
}

TEST_F(State, DhcpStopsRunningClientAndStartsOwn)
{
	params.dhcp = true;
	if_states[ETH_IDX].ipaddr[0] = '\0';
	configure_interface(&if_states[ETH_IDX], &params);
	EXPECT_EQ(if_states[ETH_IDX].dhcp, 1);
	ASSERT_EQ(rec().commands.size(), 1u);
	const std::string &cmd = rec().commands[0];
	EXPECT_EQ(cmd.rfind("dhcpcd -b -h \"", 0), 0u) << cmd;
	EXPECT_NE(cmd.find("-I 01:02:4B:45:53:54:01 -c /"), std::string::npos) << cmd;
	EXPECT_NE(cmd.find(" eth0 -t 90 -o \"tftp_server_name, bootfile_name, vendor_encapsulated_options, "
			   "vlan_id, vlan_qos, ntp_servers\""),
		  std::string::npos)
		<< cmd;
	// every IPv4 address of the interface goes first
	bool dropped = false;
	for (const auto &r : rec().requests)
		dropped = dropped || (r.type() == RTM_DELADDR && addr_of(r) == "10.99.0.20");
	EXPECT_TRUE(dropped);
}

// Wanted and present addresses are compared as numbers: a mask written
// other than in canonical dotted form is read once (a text that is not an
// address as /32) and, once present, asks for nothing more.
TEST_F(State, MasksComparedAsNumbers)
{
	struct mask_case {
		const char *mask;
		int prefix;
	} const cases[] = {
		{"255.255.255.0", 24}, {"24", 32}, {"255.0.255.0", 24}, {"255.255.300.0", 32}, {"255.255.0.0", 16},
	};
	feed_addr(RTM_DELADDR, kEth, "10.99.0.20", 24, "eth0");	// the DHCP step asked for it to go
	for (const mask_case &c : cases) {
		SCOPED_TRACE(c.mask);
		static_params("10.99.0.40", c.mask, "10.99.0.1");
		rec().clear();
		configure_interface(&if_states[ETH_IDX], &params);
		int added = 0;
		for (const auto &r : rec().requests)
			if (r.type() == RTM_NEWADDR) {
				++added;
				EXPECT_EQ(addr_of(r), "10.99.0.40");
				EXPECT_EQ(r.body<ifaddrmsg>()->ifa_prefixlen, c.prefix);
			}
		EXPECT_EQ(added, 1);
		feed_addr(RTM_NEWADDR, kEth, "10.99.0.40", c.prefix, "eth0");
		rec().clear();
		setup_interface_config(&if_states[ETH_IDX]);
		EXPECT_TRUE(rec().requests.empty()) << rec().requests.size() << " requests, first for "
						    << addr_of(rec().requests.front());
		feed_addr(RTM_DELADDR, kEth, "10.99.0.40", c.prefix, "eth0");
	}
}

} // namespace
