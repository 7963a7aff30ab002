// Interface, address and route cache with immediate callbacks, fed through
// the real dispatch with the messages the kernel sends.

#include <gtest/gtest.h>

#include <cstring>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "support/cache_fixture.h"

using namespace netmon_test;
using namespace kest_test;

// Zero selects immediate delivery: callbacks have run by the time a send function returns, so
// these tests check events without waiting.
int CacheTest::delayed() { return 0; }

namespace {

// The two addresses differ in the last byte alone, enough to make a report that changes nothing
// but the MAC.
const uint8_t mac_a[6] = {0x02, 0x4b, 0x45, 0x53, 0x54, 0x01};
const uint8_t mac_b[6] = {0x02, 0x4b, 0x45, 0x53, 0x54, 0xfe};

std::string ip(int family, const void *p)
{
	char buf[INET6_ADDRSTRLEN];
	return inet_ntop(family, p, buf, sizeof buf);
}

using Links = CacheTest;
using Addresses = CacheTest;
using Routes = CacheTest;
using Registry = CacheTest;

// A second address next to wildcard_tag, so that events show which of two registrations of the
// same function delivered them.
const void *const named_tag = "named";

} // namespace

// An interface counts as changed for callbacks when its link state changes. A MAC change updates
// the record silently.
TEST_F(Links, FirstReportCreatesAndDeliversOnceThenOnlyStateChangesCount)
{
	EXPECT_EQ(ifmgr_get_interface("eth0", 0), nullptr);
	send_link(RTM_NEWLINK, 2, "eth0", up_running, mac_a);
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 2, 1, CHANGE_OPERATION, wildcard_tag}}));

	net_interface_t eth0 = ifmgr_get_interface("eth0", 0);
	ASSERT_NE(eth0, nullptr);
	EXPECT_STREQ(eth0->name, "eth0");
	EXPECT_STREQ(eth0->macaddr, "02:4B:45:53:54:01");
	// The message carried no VLAN id, and the record shows that as 65535.
	EXPECT_EQ(eth0->vlan_id, 65535);
	EXPECT_EQ(eth0->multicast, 1);
	EXPECT_EQ(eth0->type, 1);
	net_interface_t by_index = ifmgr_get_interface(nullptr, 2);
	// Lookup by index yields the same object as lookup by name, but each lookup takes its own
	// reference, hence the two puts.
	EXPECT_EQ(by_index, eth0);
	ifmgr_put_interface(by_index);
	ifmgr_put_interface(eth0);

	// Identical report: nothing. MAC only: record updated, nothing delivered.
	send_link(RTM_NEWLINK, 2, "eth0", up_running, mac_a);
	send_link(RTM_NEWLINK, 2, "eth0", up_running, mac_b);
	EXPECT_TRUE(events().take_ifs().empty());
	eth0 = ifmgr_get_interface(nullptr, 2);
	EXPECT_STREQ(eth0->macaddr, "02:4B:45:53:54:FE");
	ifmgr_put_interface(eth0);

	// Carrier lost: running flag clears.
	send_link(RTM_NEWLINK, 2, "eth0", IFF_UP | IFF_MULTICAST, mac_b);
	// The link is still up, but without IFF_RUNNING the link value goes from 1 to 0.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 2, 0, CHANGE_OPERATION, wildcard_tag}}));
	EXPECT_EQ(log_lines().size(), 0u) << log_dump();
}

// A removed interface leaves the lookups at once, while its object lives on until the last
// reference is put. A registration by name survives the removal and binds to the next interface of
// that name.
TEST_F(Links, RemovalWithHandleHeldAndRebindingByName)
{
	ASSERT_EQ(ifmgr_register_interface_callback("eth0", record_if, named_tag), 0);	// before it exists
	send_link(RTM_NEWLINK, 3, "eth1", up_running);
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	// For eth0 the newer registration is called first: the named one was made after the wildcard
	// one from SetUp. eth1 reaches the wildcard alone.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth1", 3, 1, CHANGE_OPERATION, wildcard_tag},
							      {"eth0", 2, 1, CHANGE_OPERATION, named_tag},
							      {"eth0", 2, 1, CHANGE_OPERATION, wildcard_tag}}));

	net_interface_t held = ifmgr_get_interface("eth0", 0);
	ASSERT_NE(held, nullptr);
	// The release of an object is logged at debug level, so the level must be lowered before the
	// removal for the counts below to mean anything.
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_DEBUG);
	send_link(RTM_DELLINK, 2, "eth0", 0);
	// The index and link are already -1 when the callbacks run; just the name still identifies the
	// interface.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", -1, -1, CHANGE_OPERATION, named_tag},
							      {"eth0", -1, -1, CHANGE_OPERATION, wildcard_tag}}));
	EXPECT_EQ(held->index, -1);
	EXPECT_EQ(held->link, -1);
	EXPECT_STREQ(held->name, "eth0");
	EXPECT_EQ(ifmgr_get_interface("eth0", 0), nullptr);
	EXPECT_EQ(ifmgr_get_interface(nullptr, 2), nullptr);
	EXPECT_EQ(log_count("free var", KESTLOG_LEVEL_DEBUG), 0);
	ifmgr_put_interface(held);	// last reference: freed now
	EXPECT_EQ(log_count("free var", KESTLOG_LEVEL_DEBUG), 1) << log_dump();

	// Removing an unknown link is silent; a new eth0 binds the named one.
	send_link(RTM_DELLINK, 99, "ghost", 0);
	send_link(RTM_NEWLINK, 7, "eth0", IFF_UP);
	// The new eth0 has index 7 instead of 2, so the binding goes by name. It is up but not
	// running, which gives link 0.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 7, 0, CHANGE_OPERATION, named_tag},
							      {"eth0", 7, 0, CHANGE_OPERATION, wildcard_tag}}));
	// Changes of eth1 do not reach the eth0 registration.
	send_link(RTM_NEWLINK, 3, "eth1", IFF_UP);
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth1", 3, 0, CHANGE_OPERATION, wildcard_tag}}));
	// TearDown removes only the wildcard registrations, so this one would carry over into the next
	// test.
	ifmgr_unregister_interface_callback(record_if, named_tag);
}

TEST_F(Links, InterfaceListNewestFirst)
{
	send_link(RTM_NEWLINK, 1, "lo", IFF_UP | IFF_RUNNING);
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	send_link(RTM_NEWLINK, 3, "eth1", up_running);
	EXPECT_EQ(ifmgr_get_interfaces(nullptr), 3);
	net_interface_t *list = nullptr;
	// The returned count leaves out the null entry that ends the list: 3 interfaces, with list[3]
	// null.
	ASSERT_EQ(ifmgr_get_interfaces(&list), 3);
	ASSERT_NE(list, nullptr);
	EXPECT_STREQ(list[0]->name, "eth1");
	EXPECT_STREQ(list[1]->name, "eth0");
	EXPECT_STREQ(list[2]->name, "lo");
	EXPECT_EQ(list[3], nullptr);
	ifmgr_put_interfaces(list);

	ifmgr_put_interfaces(nullptr);
	ifmgr_put_interface(nullptr);
	ifmgr_put_addresses(nullptr);
	ifmgr_put_routes(nullptr);
	// Putting null does nothing but log one warning. The needles do not overlap: "interface is
	// null" is not contained in "interfaces is null".
	EXPECT_EQ(log_count("interfaces is null", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(log_count("interface is null", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(log_count("addresses is null", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(log_count("routes is null", KESTLOG_LEVEL_WARNING), 1) << log_dump();
}

// An address report is delivered when it changes something in the record: first a new entry, then
// a cleared tentative flag, then a label. Entries are told apart by address and prefix together.
TEST_F(Addresses, FlagsChangesAndCounts)
{
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	events().take_ifs();
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_DEBUG);
	send_addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 24, 0, IFA_F_TENTATIVE);
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 2, 1, CHANGE_ADDRESS, wildcard_tag}}));
	send_addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 24, 0, IFA_F_TENTATIVE);
	EXPECT_TRUE(events().take_ifs().empty());
	// The repeated report is dropped, and this debug line is its only trace.
	EXPECT_EQ(log_count("no relevant changes", KESTLOG_LEVEL_DEBUG), 1) << log_dump();
	send_addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 24, 0, IFA_F_PERMANENT);	// DAD done
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 2, 1, CHANGE_ADDRESS, wildcard_tag}}));
	// A label change counts; the same address with another prefix is another entry.
	send_addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 24, 0, 0, "eth0:v");
	send_addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 16);
	// One event for the new label on the /24 and one for the new /16 entry.
	EXPECT_EQ(events().take_ifs().size(), 2u);
	// The prefix has to match as well: the /16 goes, and the /24 keeps its label, as checked
	// further down.
	send_addr(RTM_DELADDR, 2, AF_INET, "192.168.1.10", 16);
	events().take_ifs();

	send_addr(RTM_NEWADDR, 2, AF_INET6, "fd12::1", 64);
	// Scope 253 is RT_SCOPE_LINK, which goes with fe80:: addresses; fd12::1 lies in the unique
	// local range fc00::/7.
	send_addr(RTM_NEWADDR, 2, AF_INET6, "fe80::1", 64, 253);
	EXPECT_EQ(ifmgr_get_interface_addresses("eth0", AF_INET, nullptr), 1);
	EXPECT_EQ(ifmgr_get_interface_addresses("eth0", AF_INET6, nullptr), 2);
	// Family 0 asks for both families: 1 IPv4 and 2 IPv6 addresses make 3.
	EXPECT_EQ(ifmgr_get_interface_addresses("eth0", 0, nullptr), 3);

	net_address_t *all = nullptr;
	ASSERT_EQ(ifmgr_get_interface_addresses("eth0", 0, &all), 3);
	ASSERT_EQ(all[3], nullptr);
	// Newest first.
	EXPECT_EQ(ip(AF_INET6, &all[0]->v6_addr), "fe80::1");
	EXPECT_EQ(all[0]->link_local, 1);
	EXPECT_EQ(all[0]->unique_local, 0);
	EXPECT_EQ(ip(AF_INET6, &all[1]->v6_addr), "fd12::1");
	EXPECT_EQ(all[1]->unique_local, 1);
	EXPECT_EQ(all[1]->link_local, 0);
	EXPECT_EQ(ip(AF_INET, &all[2]->v4_addr), "192.168.1.10");
	EXPECT_EQ(all[2]->prefix, 24);
	EXPECT_EQ(all[2]->tentative, 0);
	EXPECT_STREQ(all[2]->label, "eth0:v");
	EXPECT_EQ(all[2]->type, AF_INET);

	// A held address survives its removal.
	net_address_t held = all[1];
	send_addr(RTM_DELADDR, 2, AF_INET6, "fd12::1", 64);
	// The events of the two IPv6 additions are still in the record, so just the last one is
	// checked.
	EXPECT_EQ(events().take_ifs().back(), (if_event{"eth0", 2, 1, CHANGE_ADDRESS, wildcard_tag}));
	EXPECT_EQ(ip(AF_INET6, &held->v6_addr), "fd12::1");
	EXPECT_EQ(ifmgr_get_interface_addresses("eth0", AF_INET6, nullptr), 1);
	ifmgr_put_addresses(all);

	// A marker value that is never dereferenced: it shows that a failed call leaves the out
	// pointer alone.
	net_address_t *untouched = reinterpret_cast<net_address_t *>(0x1);
	EXPECT_EQ(ifmgr_get_interface_addresses("nope", 0, &untouched), -1);
	EXPECT_EQ(untouched, reinterpret_cast<net_address_t *>(0x1));
}

TEST_F(Addresses, UnknownRemovalWarnsButStillDeliversUnknownInterfaceIsIgnored)
{
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	events().take_ifs();
	send_addr(RTM_DELADDR, 2, AF_INET, "10.1.1.1", 8);
	EXPECT_EQ(log_count("addr family=IPv4 addr=10.1.1.1/8 not found", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	// The interface is known, so an address event is sent even though no entry was removed.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth0", 2, 1, CHANGE_ADDRESS, wildcard_tag}}));
	// No link has index 42, so there is no interface to attach the address to and no callback.
	send_addr(RTM_NEWADDR, 42, AF_INET, "10.1.1.1", 8);
	EXPECT_TRUE(events().take_ifs().empty());
	// Other families are ignored.
	nl_builder b;
	ifaddrmsg ifa{};
	ifa.ifa_family = AF_PACKET;
	ifa.ifa_index = 2;
	// Built by hand because addr() would treat a family other than AF_INET as IPv6 text.
	b.msg(RTM_NEWADDR).body(ifa).attr_u32(IFA_ADDRESS, 1).dispatch();
	EXPECT_TRUE(events().take_ifs().empty());
	EXPECT_EQ(ifmgr_get_interface_addresses("eth0", 0, nullptr), 0);
}

TEST_F(Routes, MainTableOnlyKnownInterfacesOnlyMetricUpdatesShareAnEntry)
{
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	send_link(RTM_NEWLINK, 3, "eth1", up_running);
	send_route(RTM_NEWROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2, 0, RT_TABLE_MAIN, RTPROT_KERNEL);
	send_route(RTM_NEWROUTE, AF_INET, "192.168.1.7", 32, nullptr, 2, 0, RT_TABLE_LOCAL, RTPROT_KERNEL);
	send_route(RTM_NEWROUTE, AF_INET, "10.0.0.0", 8, nullptr, 42);
	send_route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2, 100, RT_TABLE_MAIN, RTPROT_STATIC);
	send_route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2, 300, RT_TABLE_MAIN, RTPROT_STATIC);
	send_route(RTM_NEWROUTE, AF_INET6, "2001:db8::", 64, nullptr, 3);
	// Six reports give four events: the one in the local table and the one for unknown interface
	// 42 are dropped. The second default route differs only in its metric, so it is reported but
	// updates the existing entry, leaving 3 routes.
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth0", 2, wildcard_tag},
							      {"eth0", 2, wildcard_tag},
							      {"eth0", 2, wildcard_tag},
							      {"eth1", 3, wildcard_tag}}));
	net_route_t *all = nullptr;
	ASSERT_EQ(ifmgr_get_routes(nullptr, 0, &all), 3);
	EXPECT_EQ(all[0]->type, AF_INET6);
	EXPECT_EQ(all[1]->prefix, 0);
	// The later report's metric replaced the 100 of the first.
	EXPECT_EQ(all[1]->metric, 300);
	EXPECT_EQ(all[1]->static_route, 1);
	EXPECT_EQ(all[1]->kernel_route, 0);
	EXPECT_EQ(ip(AF_INET, &all[1]->v4_via), "192.168.1.1");
	// The default route was sent without a destination attribute, and the entry then holds the
	// zero address.
	EXPECT_EQ(ip(AF_INET, &all[1]->v4_dst), "0.0.0.0");
	EXPECT_EQ(all[2]->kernel_route, 1);
	EXPECT_EQ(all[2]->oif_index, 2);
	EXPECT_EQ(all[3], nullptr);
	ifmgr_put_routes(all);
	EXPECT_EQ(ifmgr_get_routes(nullptr, AF_INET, nullptr), 2);
	EXPECT_EQ(ifmgr_get_routes("eth1", 0, nullptr), 1);
	// A known interface without matching routes gives 0, an unknown name gives -1.
	EXPECT_EQ(ifmgr_get_routes("eth0", AF_INET6, nullptr), 0);
	net_route_t *untouched = nullptr;
	EXPECT_EQ(ifmgr_get_routes("nope", 0, &untouched), -1);
	EXPECT_EQ(untouched, nullptr);
}

// The kernel keeps a route whose gateway no other route reaches any more;
// the cache, a view of the kernel, keeps it too: only the reported removal
// goes, with one route callback.
TEST_F(Routes, RemovalOfTheSubnetRouteLeavesGatewayRoutesCached)
{
	// Debug level is needed for the last check: without it, a count of 0 for "unreachable" would
	// prove nothing.
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_DEBUG);
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	send_route(RTM_NEWROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2);
	send_route(RTM_NEWROUTE, AF_INET, "10.8.0.0", 16, "192.168.1.254", 2);	// via the /24
	send_route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2);
	send_route(RTM_NEWROUTE, AF_INET6, nullptr, 0, "fe80::1", 2);
	events().take_rts();
	send_route(RTM_DELROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2);
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth0", 2, wildcard_tag}}));
	// Both gateway routes stay, though the /24 that covered their gateways is gone.
	EXPECT_EQ(ifmgr_get_routes(nullptr, AF_INET, nullptr), 2);
	EXPECT_EQ(ifmgr_get_routes(nullptr, AF_INET6, nullptr), 1);
	EXPECT_EQ(log_count("unreachable", KESTLOG_LEVEL_DEBUG), 0) << log_dump();
}

TEST_F(Routes, TwoDefaultRoutesCoverEachOther)
{
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	send_route(RTM_NEWROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2);
	send_route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2, 100);
	// Another gateway makes another entry, unlike a changed metric on the same gateway, so two
	// default routes are cached.
	send_route(RTM_NEWROUTE, AF_INET, nullptr, 0, "10.0.0.1", 2, 200);
	send_route(RTM_DELROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2);
	EXPECT_EQ(ifmgr_get_routes(nullptr, AF_INET, nullptr), 2);
	// Removing what is not cached warns and still reports.
	events().take_rts();
	send_route(RTM_DELROUTE, AF_INET, "172.16.0.0", 12, nullptr, 2);
	// The removal named no gateway, which the log shows as 0.0.0.0.
	EXPECT_EQ(log_count("route family=IPv4 dest=172.16.0.0/12 via=0.0.0.0 not found", KESTLOG_LEVEL_WARNING), 1)
		<< log_dump();
	EXPECT_EQ(events().take_rts().size(), 1u);
}

TEST_F(Routes, RemovalAppliesAfterTheInterfaceWentFirst)
{
	send_link(RTM_NEWLINK, 4, "veth9", up_running);
	send_route(RTM_NEWROUTE, AF_INET6, "2001:db8:1::", 64, nullptr, 4);
	send_link(RTM_DELLINK, 4, "veth9", 0);
	// Removing the link leaves its route in the cache until the route's own removal is reported.
	EXPECT_EQ(ifmgr_get_routes(nullptr, 0, nullptr), 1);
	events().take_rts();
	send_route(RTM_DELROUTE, AF_INET6, "2001:db8:1::", 64, nullptr, 4);
	EXPECT_EQ(ifmgr_get_routes(nullptr, 0, nullptr), 0);
	// The entry goes without an event, because no interface is left to hand to the callback.
	EXPECT_TRUE(events().take_rts().empty());
}

namespace {

// Callbacks are plain functions, so they count in globals; each test that uses a counter sets it
// to 0 first.
int calls_a, calls_b;
void cb_a(const void *, net_interface_t, change_type_t) { ++calls_a; }
void cb_b(const void *, net_interface_t, change_type_t) { ++calls_b; }

// Unregisters itself and cb_b while the delivery walks the list, then uses
// the cache from inside the callback.
void cb_unregistering(const void *arg, net_interface_t i, change_type_t)
{
	++calls_a;
	ifmgr_unregister_interface_callback(cb_unregistering, arg);
	ifmgr_unregister_interface_callback(cb_b, nullptr);
	// The cache is called again from inside a delivery, so a delivery must not hold a lock that
	// these calls need. The lookup has to return the very object passed to the callback.
	net_interface_t again = ifmgr_get_interface(i->name, 0);
	EXPECT_EQ(again, i);
	ifmgr_put_interface(again);
	EXPECT_EQ(ifmgr_register_route_callback(i->name, record_rt, arg), 0);
}

int resolv_calls;
void resolv_cb(const void *) { ++resolv_calls; }

} // namespace

TEST_F(Registry, WildcardsDuplicatesAndUnregistering)
{
	calls_a = calls_b = 0;
	// The leading star alone makes a wildcard: the text after it is not matched, and cb_a sees
	// both eth3 and eth4.
	ASSERT_EQ(ifmgr_register_interface_callback("*anything", cb_a, nullptr), 0);
	ASSERT_EQ(ifmgr_register_interface_callback("eth3", cb_b, nullptr), 0);
	// The same registration made twice is kept twice, so the one event of eth3 calls cb_b two
	// times.
	ASSERT_EQ(ifmgr_register_interface_callback("eth3", cb_b, nullptr), 0);
	send_link(RTM_NEWLINK, 5, "eth3", up_running);
	send_link(RTM_NEWLINK, 6, "eth4", up_running);
	EXPECT_EQ(calls_a, 2);
	EXPECT_EQ(calls_b, 2);
	ifmgr_unregister_interface_callback(cb_b, nullptr);	// removes both
	send_link(RTM_NEWLINK, 5, "eth3", IFF_UP);
	EXPECT_EQ(calls_b, 2);
	ifmgr_unregister_interface_callback(cb_a, nullptr);

	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	// The argument is part of what identifies a registration. Removing one that does not exist is
	// silent.
	ifmgr_unregister_interface_callback(cb_a, "never registered");
	ifmgr_unregister_route_callback(record_rt, "never registered");
	EXPECT_TRUE(log_lines().empty()) << log_dump();

	EXPECT_EQ(ifmgr_register_interface_callback("eth0", nullptr, nullptr), -1);
	EXPECT_EQ(ifmgr_register_route_callback(nullptr, record_rt, nullptr), -1);
	EXPECT_EQ(ifmgr_register_resolv_callback(nullptr, nullptr), -1);
	ifmgr_unregister_route_callback(nullptr, nullptr);
	// The three come from the interface and resolv registrations and from the route
	// unregistration, all with a null callback. The route registration fails on its null name
	// instead.
	EXPECT_EQ(log_count("callback is null", KESTLOG_LEVEL_WARNING), 3) << log_dump();
	EXPECT_EQ(log_count("interface name is null", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(ifmgr_register_resolv_callback(resolv_cb, nullptr), 0);
	ifmgr_unregister_resolv_callback(resolv_cb, nullptr);
}

TEST_F(Registry, CallbackMayUnregisterAndUseTheCacheDuringDelivery)
{
	calls_a = calls_b = 0;
	ASSERT_EQ(ifmgr_register_interface_callback("*", cb_b, nullptr), 0);
	ASSERT_EQ(ifmgr_register_interface_callback("*", cb_unregistering, named_tag), 0);	// newest: first
	// Only the removed callbacks are skipped: cb_unregistering runs first and takes out itself and
	// cb_b, so cb_b is not reached although the same delivery goes on.
	send_link(RTM_NEWLINK, 5, "eth3", up_running);
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(calls_b, 0);	// unregistered before its turn
	send_link(RTM_NEWLINK, 5, "eth3", IFF_UP);
	EXPECT_EQ(calls_a, 1);
	// The route registration made inside the callback is bound to eth3.
	events().take_rts();
	send_route(RTM_NEWROUTE, AF_INET, "10.5.0.0", 16, nullptr, 5);
	// The registration made inside the callback carries its argument, named_tag, and is newer than
	// the wildcard one, so it comes first.
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth3", 5, named_tag}, {"eth3", 5, wildcard_tag}}));
	ifmgr_unregister_route_callback(record_rt, named_tag);
}

TEST_F(Registry, LongNamesAreCutNotOverrun)
{
	calls_b = 0;
	// 15 characters is the longest name that fits IFNAMSIZ, which counts the final zero as the
	// 16th. The registered name has 23 and must be cut to these 15 to match the link.
	const std::string name(15, 'x');
	ASSERT_EQ(ifmgr_register_interface_callback((name + "overlong").c_str(), cb_b, nullptr), 0);
	send_link(RTM_NEWLINK, 8, name.c_str(), up_running);
	EXPECT_EQ(calls_b, 1);
	ifmgr_unregister_interface_callback(cb_b, nullptr);
}

TEST_F(Links, RemovedLinkReleasesAddressesItStillListed)
{
	send_link(RTM_NEWLINK, 9, "tun0", up_running);
	send_addr(RTM_NEWADDR, 9, AF_INET, "10.8.0.6", 24);
	send_addr(RTM_NEWADDR, 9, AF_INET6, "fd00::6", 64);
	net_address_t *held = nullptr;
	// The list holds a reference to the IPv4 address, so that one must outlive the link, while
	// nothing holds the IPv6 one.
	ASSERT_EQ(ifmgr_get_interface_addresses("tun0", AF_INET, &held), 1);
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_DEBUG);
	send_link(RTM_DELLINK, 9, "tun0", 0);	// the kernel's address removals were lost
	// The interface itself is unknown now, hence -1 and not a count of 0.
	EXPECT_EQ(ifmgr_get_interface_addresses("tun0", 0, nullptr), -1);
	// The IPv6 one is freed with the link; the held IPv4 one stays readable.
	EXPECT_EQ(log_count("free var a (", KESTLOG_LEVEL_DEBUG), 1) << log_dump();
	EXPECT_EQ(ip(AF_INET, &held[0]->v4_addr), "10.8.0.6");
	ifmgr_put_addresses(held);
	// The held address is freed by the put, which logs a different text, so this count stays at 1
	// and the next one reaches 1.
	EXPECT_EQ(log_count("free var a (", KESTLOG_LEVEL_DEBUG), 1);
	EXPECT_EQ(log_count("free var entry_of(*p)", KESTLOG_LEVEL_DEBUG), 1) << log_dump();
	// A late removal for the gone link is dropped without a callback.
	events().take_ifs();
	send_addr(RTM_DELADDR, 9, AF_INET6, "fd00::6", 64);
	EXPECT_TRUE(events().take_ifs().empty());
}
