// The monitor's own run modes against the real kernel: its thread (with the
// resolver watch) and the blocking poll.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "netmon.h"
#include "kest_log_capture.h"
#include "support/netns.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

// Atomic because the monitor's thread can run the callback while the test thread reads the count.
std::atomic<int> resolv_calls{0};
void on_resolv(const void *) { ++resolv_calls; }

bool wait_for(const std::function<bool()> &pred, int ms = 2000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// One last look after the deadline, so a change that arrived during the final 5 ms sleep still
	// counts.
	return pred();
}

bool has_interface(const char *name)
{
	net_interface_t i = ifmgr_get_interface(name, 0);
	// A successful lookup hands out a handle that must be given back; afterwards the pointer is
	// just compared with null, not followed.
	if (i != nullptr)
		ifmgr_put_interface(i);
	return i != nullptr;
}

class Modes : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!in_namespace())
			GTEST_SKIP() << "no user/network namespace here";
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		// The process id keeps test processes running at the same time out of each other's
		// directory.
		dir = "/tmp/netmon-resolv-" + std::to_string(getpid());
		ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && echo 'nameserver 10.0.0.53' > " + dir + "/resolv.conf"), 0);
	}
	// GoogleTest calls this even after SetUp has skipped; dir is then still empty and the command
	// names no path.
	void TearDown() override { sh("rm -rf " + dir); }
	std::string dir;
};

} // namespace

TEST_F(Modes, ThreadFollowsKernelAndResolverFile)
{
	// The path is set before the start, as the thread's setup places its watch on that directory
	// and fails if it is missing.
	ASSERT_EQ(netmon_set_resolv_path((dir + "/resolv.conf").c_str()), 0);
	ifmgr_init(0);
	ASSERT_EQ(ifmgr_register_resolv_callback(on_resolv, nullptr), 0);
	const auto t0 = std::chrono::steady_clock::now();
	ifmgr_start();
	// One call on this thread about a second after the start.
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
	EXPECT_EQ(resolv_calls.load(), 1);

	ASSERT_TRUE(wait_for([] { return has_interface("lo"); }));
	ASSERT_EQ(sh("ip link add ifb3 type ifb"), 0);
	EXPECT_TRUE(wait_for([] { return has_interface("ifb3"); }));
	ASSERT_EQ(sh("ip link del ifb3"), 0);
	EXPECT_TRUE(wait_for([] { return !has_interface("ifb3"); }));

	ASSERT_EQ(sh("echo 'nameserver 10.0.0.54' >> " + dir + "/resolv.conf"), 0);
	EXPECT_TRUE(wait_for([] { return resolv_calls.load() >= 2; }));
	// Deleting and re-creating re-arms the watch on the new file.
	ASSERT_EQ(sh("rm " + dir + "/resolv.conf && touch " + dir + "/resolv.conf"), 0);
	// Lets calls caused by the rm and touch arrive before the count is taken. A late one could
	// otherwise pass for a reaction to the write into the new file.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	const int before = resolv_calls.load();
	ASSERT_EQ(sh("echo 'nameserver 10.0.0.55' >> " + dir + "/resolv.conf"), 0);
	EXPECT_TRUE(wait_for([&] { return resolv_calls.load() > before; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	const int before_switch = resolv_calls.load();
	ASSERT_EQ(sh("touch " + dir + "/resolv.switch"), 0);
	EXPECT_TRUE(wait_for([&] { return resolv_calls.load() == before_switch + 1; }));
	// The wait above ends at the first call; the pause and second check catch an extra call for
	// the same event.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(resolv_calls.load(), before_switch + 1);

	// Started once: a second start and the blocking mode return at once.
	const auto t1 = std::chrono::steady_clock::now();
	EXPECT_EQ(netmon_start_thread(), 0);
	// The 300 ms limit is below the 500 ms asked for, so a poll that really waited would fail the
	// check.
	netmon_poll(500);
	EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
	EXPECT_TRUE(wait_for([] { return kernel_snapshot() == cache_snapshot(); }, 3000))
		<< diff(kernel_snapshot(), cache_snapshot());
}

TEST_F(Modes, ThreadStartFailsWithoutResolverDirectory)
{
	// The directory is missing here, not just the file.
	ASSERT_EQ(netmon_set_resolv_path((dir + "/missing/resolv.conf").c_str()), 0);
	ifmgr_init(0);
	EXPECT_EQ(netmon_start_thread(), -1);
	EXPECT_EQ(log_count("init_inotify: inotify_add_watch: No such file or directory", KESTLOG_LEVEL_ERROR), 1)
		<< log_dump();
	// The failure is logged twice, by the watch setup and by the thread start that gave up because
	// of it.
	EXPECT_EQ(log_count("netmon_start_thread: error initializing", KESTLOG_LEVEL_ERROR), 1) << log_dump();
}

TEST_F(Modes, BlockingPollFillsTheCacheAndLaterRoundsReconcile)
{
	ASSERT_EQ(sh("ip link add ifb4 type ifb && ip addr add 10.4.0.1/24 dev ifb4"), 0);
	ifmgr_init(0);
	const auto t0 = std::chrono::steady_clock::now();
	ifmgr_poll();
	// The poll must have spent some time listening, not returned straight after sending its
	// requests.
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
	EXPECT_TRUE(kernel_snapshot() == cache_snapshot()) << diff(kernel_snapshot(), cache_snapshot());
	// With a null output pointer the call is used for its count alone, and there is no list to
	// give back.
	EXPECT_EQ(ifmgr_get_interface_addresses("ifb4", AF_INET, nullptr), 1);

	// Nobody listened between the rounds: the next round re-reads all.
	ASSERT_EQ(sh("ip link del ifb4 && ip link add ifb5 type ifb && ip addr add 10.5.0.1/24 dev ifb5"), 0);
	// This round must drop ifb4 as well as add ifb5. Merging new entries into the old cache would
	// leave ifb4 behind, since its removal message was never received.
	ifmgr_poll();
	EXPECT_TRUE(kernel_snapshot() == cache_snapshot()) << diff(kernel_snapshot(), cache_snapshot());
	EXPECT_FALSE(has_interface("ifb4"));
	EXPECT_EQ(ifmgr_get_interface_addresses("ifb5", AF_INET, nullptr), 1);
}
