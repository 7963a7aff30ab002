// Lost notifications against the real kernel: a burst of changes while the
// socket is not read overflows its receive queue; the monitor must notice
// (ENOBUFS), re-read everything once and leave the cache equal to the kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "netlink.h"
#include "netmon.h"
#include "kest_log_capture.h"
#include "support/netns.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

// What a user of the callbacks would conclude: the counts it reads from the
// cache in its latest callback, and the link removals it was told about.
int last_route_count = -1;
int last_addr_count = -1;
std::vector<std::string> removed_links;
std::vector<std::string> new_links;

void on_if(const void *, net_interface_t i, change_type_t change)
{
	if (change == CHANGE_ADDRESS && std::string(i->name) == "v0")
		last_addr_count = ifmgr_get_interface_addresses("v0", AF_INET, nullptr);
	if (change == CHANGE_OPERATION && i->index == -1)
		removed_links.push_back(i->name);
	else if (change == CHANGE_OPERATION)
		new_links.push_back(i->name);
}

void on_rt(const void *, net_interface_t i)
{
	if (std::string(i->name) == "v0")
		last_route_count = ifmgr_get_routes("v0", AF_INET, nullptr);
}

int kernel_count(const std::string &cmd)
{
	return atoi(sh_out(cmd + " | wc -l").c_str());
}

class Overrun : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!in_namespace())
			GTEST_SKIP() << "no user/network namespace here";
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		ifmgr_init(0);
		ASSERT_EQ(ifmgr_register_interface_callback("*", on_if, nullptr), 0);
		ASSERT_EQ(ifmgr_register_route_callback("*", on_rt, nullptr), 0);
		ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up"
			     " && ip addr add 10.1.0.1/16 dev v0 && ip link add ifbgone type ifb"),
			  0);
		fd = netmon_init_netlink();
		ASSERT_GE(fd, 0);
	}
	std::string batch_file(const std::string &text)
	{
		const std::string path = "/tmp/netmon-overrun-" + std::to_string(getpid()) + ".batch";
		std::ofstream(path) << text;
		return path;
	}
	int fd = -1;
};

} // namespace

TEST_F(Overrun, BurstWhileNotReadingIsResyncedAndReconciled)
{
	// State the burst will take away again.
	std::string pre;
	for (int i = 0; i < 200; ++i)
		pre += "route add 10.200." + std::to_string(i) + ".0/24 dev v0\n";
	for (int i = 1; i <= 50; ++i)
		pre += "address add 10.60.0." + std::to_string(i) + "/32 dev v0\n";
	const std::string pre_file = batch_file(pre);
	ASSERT_EQ(sh("ip -batch " + pre_file), 0);
	netmon_request_state(fd);
	pump_quiet(fd);
	ASSERT_TRUE(pump_until(fd, [] { return kernel_snapshot() == cache_snapshot(); }))
		<< diff(kernel_snapshot(), cache_snapshot());

	// A tiny queue; then thousands of changes with nobody reading.
	const int tiny = 1;
	ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
	std::string burst;
	int changes = 0;
	for (int i = 0; i < 3000; ++i, ++changes)
		burst += "route add 10.100." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev v0\n";
	for (int i = 0; i < 1000; ++i, ++changes)
		burst += "address add 10.70." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev v0\n";
	for (int i = 0; i < 200; ++i, ++changes)
		burst += "route del 10.200." + std::to_string(i) + ".0/24 dev v0\n";
	for (int i = 1; i <= 50; ++i, ++changes)
		burst += "address del 10.60.0." + std::to_string(i) + "/32 dev v0\n";
	burst += "link del ifbgone\nlink add ifbnew type ifb\n";
	changes += 2;
	const std::string burst_file = batch_file(burst);
	removed_links.clear();
	new_links.clear();
	ASSERT_EQ(sh("ip -batch " + burst_file), 0);
	unlink(pre_file.c_str());
	unlink(burst_file.c_str());

	pump_quiet(fd, 300);
	pump_until(fd, [] { return kernel_snapshot() == cache_snapshot(); }, 3000);
	netmon_stats stats{};
	netmon_get_stats(&stats);
	const snapshot kernel = kernel_snapshot();
	const snapshot cache = cache_snapshot();
	const bool equal = kernel == cache;
	printf("overrun figures: changes sent %d, overruns seen %u, resyncs started %u, done %u, abandoned %u, "
	       "cache equal to kernel: %s (%zu links, %zu addresses, %zu routes)\n",
	       changes, stats.overruns, stats.resyncs_started, stats.resyncs_done, stats.resyncs_abandoned,
	       equal ? "yes" : "no", kernel.links.size(), kernel.addrs.size(), kernel.routes.size());
	EXPECT_GE(stats.overruns, 1u);
	EXPECT_GE(stats.resyncs_done, 1u);
	EXPECT_EQ(stats.resyncs_started, stats.resyncs_done + stats.resyncs_abandoned);
	// Overruns before a resync starts collapse into it: never more resyncs
	// than overruns; and the queue got its generous size back.
	EXPECT_LE(stats.resyncs_started, stats.overruns);
	int size = 0;
	socklen_t len = sizeof size;
	ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
	EXPECT_GE(size, 1 << 20);
	EXPECT_TRUE(equal) << "kernel (-) vs cache (+):\n" << diff(kernel, cache);
	EXPECT_EQ(log_count("notifications lost", KESTLOG_LEVEL_WARNING), static_cast<int>(stats.overruns))
		<< log_dump();
	EXPECT_GE(log_count("re-reading links, addresses and routes", KESTLOG_LEVEL_WARNING), 1);

	// The callbacks saw the net change: their latest reading of the cache
	// is the kernel's final state, and the lost link removal was delivered.
	EXPECT_EQ(last_route_count, kernel_count("ip -4 -o route show table main dev v0"));
	EXPECT_EQ(last_addr_count, kernel_count("ip -4 -o addr show dev v0"));
	EXPECT_EQ(std::count(removed_links.begin(), removed_links.end(), "ifbgone"), 1);
	EXPECT_GE(std::count(new_links.begin(), new_links.end(), "ifbnew"), 1);
	EXPECT_EQ(ifmgr_get_interface("ifbgone", 0), nullptr);
	EXPECT_EQ(netlink_requests_pending(), 0);
}

TEST_F(Overrun, GenerousQueueAbsorbsABurstWithoutLoss)
{
	int size = 0;
	socklen_t len = sizeof size;
	ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
	EXPECT_GE(size, 1 << 20);
	netmon_request_state(fd);
	pump_quiet(fd);
	std::string burst;
	for (int i = 0; i < 1000; ++i)
		burst += "route add 10.100." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev v0\n";
	const std::string file = batch_file(burst);
	ASSERT_EQ(sh("ip -batch " + file), 0);
	unlink(file.c_str());
	pump_quiet(fd, 200);
	EXPECT_TRUE(pump_until(fd, [] { return kernel_snapshot() == cache_snapshot(); }))
		<< diff(kernel_snapshot(), cache_snapshot());
	netmon_stats stats{};
	netmon_get_stats(&stats);
	EXPECT_EQ(stats.overruns, 0u);
	EXPECT_EQ(stats.resyncs_started, 0u);
}
