// The configured-route list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "netd_tvr.h"
#include "netd_fakes.h"
#include "routes.h"

namespace {

// Checks the list of wanted routes by adding, finding and dropping entries for two made-up
// interfaces with the indexes 2 and 5. The list is global, so the fixture resets it before and
// after each test. An add that matches an entry moves it to the new interface and metric instead
// of adding a second one.
in_addr ip(const char *t)
{
	in_addr a{};
	inet_pton(AF_INET, t, &a);
	return a;
}

int count()
{
	int n = 0;
	for (net_route_entry *e = get_first_route(); e != nullptr; e = LIST_NEXT(e, entries))
		++n;
	return n;
}

class Routes : public ::testing::Test {
protected:
	void SetUp() override
	{
		routes_init();
		netd_test::log_clear();
		a.index = 2;
		b.index = 5;
	}
	void TearDown() override { routes_init(); }
	if_state a{-1, 0, -1, 0, "eth0", {}, {}, 0};
	if_state b{-1, 0, -1, 0, "eth.phone", {}, {}, 0};
};

TEST_F(Routes, SameGatewayForTwoInterfacesKeepsOneEntryOnTheSecond)
{
	add_gateway("10.99.0.1", 0, &a);
	add_gateway("10.99.0.1", 3, &b);
	ASSERT_EQ(count(), 1);
	const in_addr gw = ip("10.99.0.1");
	// The gateway also fills the destination argument, which a lookup with prefix 0 does not
	// compare.
	net_route_entry *e = route_find(&gw, 0, &gw);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->route.oif_index, 5);
	EXPECT_EQ(e->route.metric, 3);
	EXPECT_TRUE(netd_test::log_has("kest_netd: route 0.0.0.0/0 via 10.99.0.1 not found, adding"));
}

TEST_F(Routes, EmptyGatewayMatchesTheMulticastEntry)
{
	setup_multicast_route(&a);
	add_gateway("", 7, &b);	// a default lookup compares only the gateway
	ASSERT_EQ(count(), 1);
	EXPECT_EQ(get_first_route()->route.prefix, 4);
	EXPECT_EQ(get_first_route()->route.oif_index, 5);
	EXPECT_EQ(get_first_route()->route.metric, 7);
}

TEST_F(Routes, DropGatewaysLeavesMulticastAndOtherInterfaces)
{
	setup_multicast_route(&a);
	add_gateway("10.99.0.1", 0, &a);
	add_gateway("10.99.0.2", 0, &b);
	drop_gateways(&a);
	EXPECT_EQ(count(), 2);
	const in_addr g1 = ip("10.99.0.1");
	const in_addr g2 = ip("10.99.0.2");
	EXPECT_EQ(route_find(&g1, 0, &g1), nullptr);
	EXPECT_NE(route_find(&g2, 0, &g2), nullptr);
}

TEST_F(Routes, MulticastMovesAndIsRemovedOnlyFromItsInterface)
{
	setup_multicast_route(&a);
	setup_multicast_route(&b);
	ASSERT_EQ(count(), 1);
	EXPECT_EQ(get_first_route()->route.oif_index, 5);
	// The entry now belongs to index 5, so a removal for index 2 finds nothing to take.
	del_multicast_route(&a);
	EXPECT_EQ(count(), 1);
	del_multicast_route(&b);
	EXPECT_EQ(count(), 0);
}

TEST_F(Routes, InvalidGatewayAddsNothing)
{
	add_gateway("10.99.0", 0, &a);
	EXPECT_EQ(count(), 0);
	EXPECT_TRUE(netd_test::log_has("kest_netd: Invalid address 10.99.0"));
}

TEST_F(Routes, NewestEntryFirst)
{
	add_gateway("10.99.0.1", 0, &a);
	setup_multicast_route(&a);
	EXPECT_EQ(get_first_route()->route.prefix, 4);
	const in_addr m = ip("224.0.0.0");
	EXPECT_EQ(route_find(&m, 4, nullptr), get_first_route());
}

} // namespace
