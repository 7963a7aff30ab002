// The cache against the real kernel: one fresh network namespace per test,
// links, addresses and routes made with iproute2.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "netlink.h"
#include "netmon.h"
#include "kest_log_capture.h"
#include "support/netns.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

struct seen_event {
	char kind;	// L link, A address, R route
	std::string name;
	int index;
	int link;
};
std::vector<seen_event> seen;

void on_if(const void *, net_interface_t i, change_type_t change)
{
	seen.push_back({change == CHANGE_ADDRESS ? 'A' : 'L', i->name, i->index, i->link});
}
void on_rt(const void *, net_interface_t i) { seen.push_back({'R', i->name, i->index, i->link}); }

std::string kinds()
{
	std::string s;
	for (const auto &e : seen)
		s += e.kind;
	return s;
}

int count_kind(char k, const std::string &name)
{
	int n = 0;
	for (const auto &e : seen)
		n += e.kind == k && e.name == name;
	return n;
}

class Kernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!in_namespace())
			GTEST_SKIP() << "no user/network namespace here";
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		ifmgr_init(0);
		ASSERT_EQ(ifmgr_register_interface_callback("*", on_if, nullptr), 0);
		ASSERT_EQ(ifmgr_register_route_callback("*", on_rt, nullptr), 0);
	}
	void start()
	{
		fd = netmon_init_netlink();
		ASSERT_GE(fd, 0);
		netmon_request_state(fd);
		pump_quiet(fd);
	}
	// The kernel changes things on its own time (link-local addresses once
	// the carrier is seen), so equality is awaited, not sampled once.
	void expect_cache_equals_kernel()
	{
		pump_until(fd, [] { return kernel_snapshot() == cache_snapshot(); }, 3000);
		const snapshot k = kernel_snapshot();
		const snapshot c = cache_snapshot();
		EXPECT_TRUE(k == c) << "kernel (-) vs cache (+):\n" << diff(k, c);
	}
	int index_of(const char *name) { return atoi(sh_out(std::string("ip -o link show dev ") + name).c_str()); }
	int fd = -1;
};

} // namespace

TEST_F(Kernel, StartupDumpOrderThenCacheEqualsKernel)
{
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"
		     " && ip addr add 192.168.7.2/24 dev v0 && ip addr add fd12::2/64 dev v0 nodad"
		     " && ip addr add 10.9.9.9/32 dev lo"
		     " && ip route add 10.1.0.0/16 via 192.168.7.1 metric 30"
		     " && ip route add 10.2.0.0/16 via 192.168.7.1 table 100"
		     " && ip -6 route add 2001:db8:5::/48 via fd12::1"),
		  0);
	start();
	// Links first, then addresses, then routes, each kind only once the
	// previous dump was answered.
	const std::string k = kinds();
	ASSERT_FALSE(k.empty());
	EXPECT_EQ(k.find_first_not_of('L'), k.find('A')) << k;
	EXPECT_EQ(k.find_last_of('A') + 1, k.find('R')) << k;
	EXPECT_EQ(k.find_last_of('L') + 1, k.find('A')) << k;
	EXPECT_EQ(netlink_requests_pending(), 0);
	expect_cache_equals_kernel();

	net_route_t *routes = nullptr;
	const int n = ifmgr_get_routes("v0", AF_INET, &routes);
	ASSERT_GE(n, 2);
	bool found = false;
	for (int i = 0; i < n; ++i) {
		char gw[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &routes[i]->v4_via, gw, sizeof gw);
		if (routes[i]->prefix == 16) {
			found = true;
			EXPECT_STREQ(gw, "192.168.7.1");
			EXPECT_EQ(routes[i]->metric, 30);
			EXPECT_EQ(routes[i]->static_route, 0);	// iproute2 marks its routes "boot"
		}
	}
	ifmgr_put_routes(routes);
	EXPECT_TRUE(found);
	net_interface_t v0 = ifmgr_get_interface("v0", 0);
	ASSERT_NE(v0, nullptr);
	EXPECT_EQ(v0->link, 1);
	EXPECT_EQ(v0->vlan_id, 65535);
	EXPECT_EQ(strlen(v0->macaddr), 17u);
	ifmgr_put_interface(v0);
	// Nothing but our own dumps went out: no warnings about the kernel's answers.
	EXPECT_EQ(log_count("Error in message", KESTLOG_LEVEL_WARNING), 0) << log_dump();
}

// This machine's kernel may be newer than the headers the build knows: what
// it adds is reported once per type, never with every event.
TEST_F(Kernel, LinkEventsOfTheRunningKernelWarnAtMostOncePerType)
{
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip addr add 192.168.7.2/24 dev v0"), 0);
	start();
	for (int i = 0; i < 3; ++i) {
		ASSERT_EQ(sh("ip link set v0 up && ip link set v1 up && ip link set v1 down && ip link set v0 down"), 0);
		pump_quiet(fd);
	}
	EXPECT_GE(count_kind('L', "v0"), 6) << kinds();
	std::set<std::string> once;
	for (const auto &l : log_lines()) {
		if (l.level != KESTLOG_LEVEL_WARNING || l.text.find("unknown type") == std::string::npos)
			continue;
		EXPECT_TRUE(once.insert(l.text).second) << "repeated: " << l.text << "\n" << log_dump();
	}
}

TEST_F(Kernel, LinkRunningFlagAndRemovalWithHandleHeld)
{
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1"), 0);
	start();
	const int idx = index_of("v0");
	seen.clear();
	ASSERT_EQ(sh("ip link set v0 up"), 0);	// no carrier: peer is down
	pump_quiet(fd);
	net_interface_t v0 = ifmgr_get_interface("v0", 0);
	ASSERT_NE(v0, nullptr);
	EXPECT_EQ(v0->link, 0);
	ASSERT_EQ(sh("ip link set v1 up"), 0);
	ASSERT_TRUE(pump_until(fd, [&] { return v0->link == 1; }));
	EXPECT_GE(count_kind('L', "v0"), 1);
	ASSERT_EQ(sh("ip link set v1 down"), 0);
	ASSERT_TRUE(pump_until(fd, [&] { return v0->link == 0; }));

	seen.clear();
	ASSERT_EQ(sh("ip link del v0"), 0);
	ASSERT_TRUE(pump_until(fd, [&] { return v0->index == -1; }));
	pump_quiet(fd);
	EXPECT_EQ(v0->link, -1);
	EXPECT_STREQ(v0->name, "v0");
	EXPECT_EQ(ifmgr_get_interface(nullptr, idx), nullptr);
	bool removal_seen = false;
	for (const auto &e : seen)
		removal_seen |= e.kind == 'L' && e.name == "v0" && e.index == -1 && e.link == -1;
	EXPECT_TRUE(removal_seen);
	ifmgr_put_interface(v0);
	expect_cache_equals_kernel();
}

TEST_F(Kernel, AddressTurnsFromTentativeToValid)
{
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
		     " && sysctl -qw net.ipv6.conf.v0.router_solicitation_delay=0 net.ipv6.neigh.v0.retrans_time_ms=50"),
		  0);
	start();
	seen.clear();
	ASSERT_EQ(sh("ip addr add 2001:db8::5/64 dev v0"), 0);
	auto state = [&]() -> int {
		net_address_t *as = nullptr;
		int result = -1;
		if (ifmgr_get_interface_addresses("v0", AF_INET6, &as) > 0) {
			for (net_address_t *a = as; *a; ++a) {
				char buf[INET6_ADDRSTRLEN];
				inet_ntop(AF_INET6, &(*a)->v6_addr, buf, sizeof buf);
				if (std::string(buf) == "2001:db8::5")
					result = (*a)->tentative;
			}
		}
		if (as != nullptr)
			ifmgr_put_addresses(as);
		return result;
	};
	ASSERT_TRUE(pump_until(fd, [&] { return state() == 0; }, 4000)) << "state " << state();
	pump_quiet(fd);
	// New (tentative), then valid: both reported as address changes of v0.
	EXPECT_GE(count_kind('A', "v0"), 2) << kinds();
	expect_cache_equals_kernel();
}

TEST_F(Kernel, OtherTablesIgnoredAndGatewayKeptAfterItsSubnetRouteGoes)
{
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
		     " && ip addr add 192.168.1.2/24 dev v0"
		     " && ip route add default via 192.168.1.1"
		     " && ip route add 10.0.0.0/8 via 192.168.1.1 table 100"),
		  0);
	start();
	expect_cache_equals_kernel();
	EXPECT_EQ(ifmgr_get_routes("v0", AF_INET, nullptr), 2);	// the subnet and the default route
	seen.clear();
	ASSERT_EQ(sh("ip route del 192.168.1.0/24 dev v0"), 0);
	ASSERT_TRUE(pump_until(fd, [&] { return count_kind('R', "v0") >= 1; }));
	pump_quiet(fd);
	// The kernel keeps the default route, and so does the cache.
	EXPECT_NE(sh_out("ip route show table main").find("default via 192.168.1.1"), std::string::npos);
	EXPECT_EQ(ifmgr_get_routes("v0", AF_INET, nullptr), 1);
	expect_cache_equals_kernel();
}

// The kernel drops routes without a removal message when an interface loses
// its last IPv4 address (also a secondary going with its primary) or is set
// down: the cache re-reads the routes and reports the loss.
TEST_F(Kernel, SilentRouteFlushesAreFollowed)
{
	struct flush_case {
		const char *name;
		const char *cause;
	} const cases[] = {
		{"last address removed", "ip addr flush dev v0"},
		{"primary removed, secondary goes with it", "ip addr del 192.168.1.2/24 dev v0"},
		{"link set down", "ip link set v0 down"},
	};
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v1 up"), 0);
	start();
	netmon_stats before{};
	netmon_get_stats(&before);
	for (const flush_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(sh("ip link set v0 up && ip addr flush dev v0 && ip addr add 192.168.1.2/24 dev v0"
			     " && ip addr add 192.168.1.3/24 dev v0"
			     " && ip route add default via 192.168.1.1 proto static"
			     " && ip route add 224.0.0.0/4 dev v0 proto static"
			     " && ip route add 10.7.0.0/16 via 192.168.1.9 metric 7"),
			  0);
		expect_cache_equals_kernel();
		ASSERT_EQ(ifmgr_get_routes("v0", AF_INET, nullptr), 4);
		seen.clear();
		ASSERT_EQ(sh(c.cause), 0);
		ASSERT_TRUE(pump_until(fd, [&] { return ifmgr_get_routes("v0", AF_INET, nullptr) == 0; }, 3000))
			<< "kernel (-) vs cache (+):\n" << diff(kernel_snapshot(), cache_snapshot());
		pump_quiet(fd);
		EXPECT_GE(count_kind('R', "v0"), 1) << kinds();
		expect_cache_equals_kernel();
		EXPECT_EQ(netlink_requests_pending(), 0);
	}
	netmon_stats st{};
	netmon_get_stats(&st);
	EXPECT_GE(st.route_resyncs - before.route_resyncs, 3u);
	EXPECT_EQ(st.resyncs_started, before.resyncs_started);	// no full resync was needed
}

TEST_F(Kernel, RegistrationsBoundByNameBeforeTheInterfaceExists)
{
	static std::vector<std::pair<std::string, int>> named;
	named.clear();
	ASSERT_EQ(ifmgr_register_interface_callback(
			  "ifb7", [](const void *, net_interface_t i, change_type_t) { named.emplace_back(i->name, i->index); },
			  nullptr),
		  0);
	start();
	ASSERT_EQ(sh("ip link add ifb7 type ifb && ip link add ifb8 type ifb && ip link set ifb8 up"), 0);
	pump_quiet(fd);
	const int idx = index_of("ifb7");
	ASSERT_EQ(named.size(), 1u);
	EXPECT_EQ(named[0], std::make_pair(std::string("ifb7"), idx));
	ASSERT_EQ(sh("ip link set ifb7 up"), 0);
	ASSERT_TRUE(pump_until(fd, [&] { return named.size() == 2; }));
	named.clear();
	ASSERT_EQ(sh("ip link del ifb7 && ip link add ifb7 type ifb"), 0);
	const int again = index_of("ifb7");
	EXPECT_NE(again, idx);
	ASSERT_TRUE(pump_until(fd, [&] { return !named.empty() && named.back().second == again; }));
	pump_quiet(fd);
	// Its removal reached it (unbound), then the new link bound it again.
	bool removal = false;
	for (const auto &n : named)
		removal |= n.second == -1;
	EXPECT_TRUE(removal);
	expect_cache_equals_kernel();
}
