// Test support: the cache fed through the real dispatch with crafted
// messages, change callbacks recorded. One ifmgr_init per process; every
// test leaves the cache empty again.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "kest_log_capture.h"
#include "support/nl_builder.h"

namespace netmon_test {

// The name is copied into a std::string, so a recorded event stays readable after the interface
// object is released. Index and link are the values at delivery time: a removal records -1 and -1.
struct if_event {
	std::string name;
	int index;
	int link;
	change_type_t change;
	const void *arg;
	bool operator==(const if_event &o) const
	{
		return name == o.name && index == o.index && link == o.link && change == o.change && arg == o.arg;
	}
};
// Leaves out arg, which operator== does compare: two events that differ just in their registration
// tag print alike in a failure message.
inline std::ostream &operator<<(std::ostream &os, const if_event &e)
{
	return os << "{" << e.name << " idx=" << e.index << " link=" << e.link << " change=" << e.change << "}";
}

struct rt_event {
	std::string name;
	int index;
	const void *arg;
	bool operator==(const rt_event &o) const { return name == o.name && index == o.index && arg == o.arg; }
};
inline std::ostream &operator<<(std::ostream &os, const rt_event &e)
{
	return os << "{" << e.name << " idx=" << e.index << "}";
}

struct recorder {
	std::mutex lock;
	std::vector<if_event> ifs;
	std::vector<rt_event> rts;
	std::vector<if_event> take_ifs()
	{
		// Copy and clear happen under one lock, so an event recorded from another thread lands
		// either in this result or in the next one.
		std::lock_guard<std::mutex> hold(lock);
		auto out = ifs;
		ifs.clear();
		return out;
	}
	std::vector<rt_event> take_rts()
	{
		std::lock_guard<std::mutex> hold(lock);
		auto out = rts;
		rts.clear();
		return out;
	}
};

// A function-local static in an inline function gives one recorder to all translation units of a
// test executable, built on first use.
inline recorder &events()
{
	static recorder r;
	return r;
}

inline void record_if(const void *arg, net_interface_t i, change_type_t change)
{
	std::lock_guard<std::mutex> hold(events().lock);
	events().ifs.push_back({i->name, i->index, i->link, change, arg});
}

inline void record_rt(const void *arg, net_interface_t i)
{
	std::lock_guard<std::mutex> hold(events().lock);
	events().rts.push_back({i->name, i->index, arg});
}

// Compared by address, not by text: the pointer tells a test which registration delivered an
// event.
inline const void *const wildcard_tag = "wildcard";

inline void send_link(uint16_t type, int idx, const char *name, unsigned flags, const uint8_t *mac = nullptr)
{
	nl_builder().link(type, idx, name, flags, mac).dispatch();
}
inline void send_addr(uint16_t type, int idx, int family, const char *addr, int prefix, int scope = 0, int flags = 0,
		      const char *label = nullptr)
{
	nl_builder().addr(type, idx, family, addr, prefix, scope, flags, label).dispatch();
}
inline void send_route(uint16_t type, int family, const char *dst, int prefix, const char *gw, int oif, int metric = 0,
		       int table = RT_TABLE_MAIN, int protocol = RTPROT_BOOT)
{
	nl_builder().route(type, family, dst, prefix, gw, oif, metric, table, protocol).dispatch();
}

constexpr unsigned up_running = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

// Removes everything the cache holds, through the same messages the kernel
// would send.
inline void empty_cache()
{
	net_route_t *routes = nullptr;
	if (ifmgr_get_routes(nullptr, 0, &routes) > 0) {
		// The entries are copied by value because the list is handed back before the removals are
		// sent; after that no pointer from it may be used, and no reference delays the release of
		// an entry.
		std::vector<net_route> copy;
		for (net_route_t *r = routes; *r != nullptr; ++r)
			copy.push_back(**r);
		ifmgr_put_routes(routes);
		for (const auto &r : copy) {
			char dst[INET6_ADDRSTRLEN], gw[INET6_ADDRSTRLEN];
			// inet_ntop reads 4 bytes for AF_INET and 16 for AF_INET6, so passing the v6 member
			// serves both families as long as the v4 and v6 members start at the same address.
			inet_ntop(r.type, &r.v6_dst, dst, sizeof dst);
			inet_ntop(r.type, &r.v6_via, gw, sizeof gw);
			// A prefix of 0 goes out without a destination attribute, the form of a default route.
			// The metric is left out because it does not tell entries apart.
			send_route(RTM_DELROUTE, r.type, r.prefix ? dst : nullptr, r.prefix, gw, r.oif_index);
		}
	} else if (routes != nullptr) {
		// A result of 0 can still come with a list, which has to be handed back too.
		ifmgr_put_routes(routes);
	}
	net_interface_t *ifs = nullptr;
	if (ifmgr_get_interfaces(&ifs) >= 0) {
		std::vector<std::pair<int, std::string>> copy;
		for (net_interface_t *i = ifs; *i != nullptr; ++i)
			copy.emplace_back((*i)->index, (*i)->name);
		ifmgr_put_interfaces(ifs);
		// Removing a link also drops the addresses it lists but leaves its routes cached, which is
		// why the routes were removed one by one above.
		for (const auto &c : copy)
			send_link(RTM_DELLINK, c.first, c.second.c_str(), 0);
	}
}

class CacheTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// SetUpTestSuite runs for each suite built on this fixture; the static initialiser keeps
		// ifmgr_init to one call per process.
		static bool once = [] {
			kest_test::log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
			ifmgr_init(delayed());
			return true;
		}();
		(void)once;
	}
	static int delayed();	// defined by each test executable
	void SetUp() override
	{
		kest_test::log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		ASSERT_EQ(ifmgr_register_interface_callback("*", record_if, wildcard_tag), 0);
		ASSERT_EQ(ifmgr_register_route_callback("*", record_rt, wildcard_tag), 0);
		events().take_ifs();
		events().take_rts();
	}
	void TearDown() override
	{
		// The recorders go first, so the removals sent by empty_cache() are not recorded through
		// them. A test that registers further callbacks must unregister them itself, since the
		// registry outlives the test.
		ifmgr_unregister_interface_callback(record_if, wildcard_tag);
		ifmgr_unregister_route_callback(record_rt, wildcard_tag);
		kest_test::log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		empty_cache();
		// A null out pointer asks for the count alone, so there is no list to hand back.
		EXPECT_EQ(ifmgr_get_interfaces(nullptr), 0);
		EXPECT_EQ(ifmgr_get_routes(nullptr, 0, nullptr), 0);
		events().take_ifs();
		events().take_rts();
	}
};

} // namespace netmon_test
