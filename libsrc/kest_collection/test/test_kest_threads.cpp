// Back traces, detached threads and name lookup (in-process; the registry,
// the watchdog and background commands are tested in a private root).

#include "kest_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kest_log_capture.h"

using namespace std::chrono_literals;

namespace {

class ThreadsTest : public ::testing::Test {
protected:
	// gtest builds a new fixture object for each test, so the message counts below concern one
	// test's own capture.
	LogCapture log;
};

TEST_F(ThreadsTest, BacktraceToStringWritesWhatFits)
{
	// Each address prints as "0x10 " with its trailing space, five characters, so all three need
	// 15 plus the terminator and fit easily in 64.
	void *addrs[] = {reinterpret_cast<void *>(0x10), reinterpret_cast<void *>(0x20), reinterpret_cast<void *>(0x30)};
	char buf[64];
	backtrace_to_string(addrs, 3, buf, sizeof buf);
	EXPECT_STREQ("0x10 0x20 0x30 ", buf);
	EXPECT_EQ(0u, log.count("Error")) << log.text();

	char small[10];
	// The fill makes a missing terminator visible. The first entry uses 5 of the 10 bytes; the
	// second would need 5 more plus the terminator, so it is dropped whole instead of being cut in
	// the middle.
	memset(small, 'Z', sizeof small);
	backtrace_to_string(addrs, 3, small, sizeof small);
	EXPECT_STREQ("0x10 ", small);
	EXPECT_EQ(1u, log.count("backtrace_to_string Buffer mit Laenge 10 zu klein fuer 3 Eintraege")) << log.text();

	// An exact fit still leaves room for the terminator.
	char exact[11];
	backtrace_to_string(addrs, 2, exact, sizeof exact);
	EXPECT_STREQ("0x10 0x20 ", exact);

	// Cleared so that the count of 3 below comes from the three invalid calls alone.
	log.clear();
	// Old content shows that a null address list still empties a usable buffer.
	strcpy(buf, "stale");
	backtrace_to_string(nullptr, 3, buf, sizeof buf);
	EXPECT_STREQ("", buf);
	backtrace_to_string(addrs, 3, nullptr, 10);
	backtrace_to_string(addrs, 3, buf, 0);
	EXPECT_EQ(3u, log.count("Parameter ungueltig")) << log.text();
}

// Must stay a real call: if it were inlined, the first return address would lie in the test body
// and the range check against this function's address would fail.
__attribute__((noinline)) std::string trace_here()
{
	char buf[4096];
	get_backtrace(buf, sizeof buf);
	asm volatile("" ::: "memory");	// keeps the call from becoming a tail call
	return buf;
}

TEST_F(ThreadsTest, GetBacktraceStartsAtTheCaller)
{
	const std::string t = trace_here();
	ASSERT_GE(t.size(), 4u);
	EXPECT_EQ("0x", t.substr(0, 2)) << t;
	// strtoull accepts the 0x prefix and stops at the space after the first address.
	const uintptr_t first = strtoull(t.c_str(), nullptr, 16);
	const uintptr_t fn = reinterpret_cast<uintptr_t>(&trace_here);
	// The first frame is a return address inside trace_here itself.
	EXPECT_GT(first, fn) << t;
	// 1024 bytes is a generous bound for the size of trace_here, which lets the check work without
	// symbol names.
	EXPECT_LT(first, fn + 1024) << t;
	// Every entry ends in one space, so counting spaces counts frames.
	EXPECT_GE(std::count(t.begin(), t.end(), ' '), 3) << "a few frames up to main: " << t;

	// One byte has room for the terminator only, so the result must be an empty string.
	char tiny[1] = {'Z'};
	get_backtrace(tiny, sizeof tiny);
	EXPECT_EQ('\0', tiny[0]);
	EXPECT_EQ(nullptr, get_backtrace(nullptr, 10));
	EXPECT_EQ(1u, log.count("get_backtrace buf (nil) len 10")) << log.text();
}

// A detached thread cannot be joined, so its result comes back through this global; -1 means it
// has not reported yet.
std::atomic<int> detach_state{-1};
void *report_detach_state(void *)
{
	pthread_attr_t a;
	// On success this initialises the attribute object, which is why it is destroyed only inside
	// this branch.
	if (pthread_getattr_np(pthread_self(), &a) == 0) {
		int s = -1;
		pthread_attr_getdetachstate(&a, &s);
		detach_state = s;
		pthread_attr_destroy(&a);
	}
	return nullptr;
}

TEST_F(ThreadsTest, CreateDetachMakesDetachedThreadsAndKeepsTheAttribute)
{
	for (bool with_attr : {false, true}) {
		SCOPED_TRACE(with_attr);
		detach_state = -1;
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_t t = 0;
		ASSERT_EQ(0, pthread_create_detach(&t, with_attr ? &attr : nullptr, report_detach_state, nullptr));
		EXPECT_NE(0u, static_cast<unsigned long>(t));
		// Polls for at most 400 times 5 ms, about two seconds, so a thread that never runs fails
		// the test instead of hanging it.
		for (int i = 0; i < 400 && detach_state < 0; ++i)
			std::this_thread::sleep_for(5ms);
		EXPECT_EQ(PTHREAD_CREATE_DETACHED, detach_state.load());
		int s = -1;
		pthread_attr_getdetachstate(&attr, &s);
		EXPECT_EQ(PTHREAD_CREATE_JOINABLE, s) << "the caller's attribute is left as it was";
		pthread_attr_destroy(&attr);
	}
	// A failure zeroes the handle: a stack no address space can hold.
	pthread_attr_t bad;
	pthread_attr_init(&bad);
	// Starts non-zero so that the zero expected below must have been written by the failing call.
	pthread_t t = static_cast<pthread_t>(1);
	// Three quarters of SIZE_MAX, rounded down to a multiple of 64 KiB so that the attribute call
	// accepts the size and the failure comes from creating the thread.
	ASSERT_EQ(0, pthread_attr_setstacksize(&bad, (SIZE_MAX / 4 * 3) & ~static_cast<size_t>(0xffff)));
	EXPECT_NE(0, pthread_create_detach(&t, &bad, report_detach_state, nullptr));
	EXPECT_EQ(0u, static_cast<unsigned long>(t));
	pthread_attr_destroy(&bad);
}

TEST_F(ThreadsTest, NameOfAnUnregisteredThreadIsItsKernelNameAndIsKept)
{
	std::atomic<pid_t> tid{0};
	std::atomic<bool> renamed{false}, done{false};
	std::thread t([&] {
		pthread_setname_np(pthread_self(), "kest-worker");
		// Published after the name is set, so whoever sees a non-zero tid also finds "kest-worker"
		// in place.
		tid = gettid();
		while (!renamed)
			std::this_thread::sleep_for(1ms);
		pthread_setname_np(pthread_self(), "renamed");
		while (!done)
			std::this_thread::sleep_for(1ms);
	});
	while (tid == 0)
		std::this_thread::sleep_for(1ms);
	const char *first = kest_ThreadGetName(tid);
	EXPECT_STREQ("kest-worker", first);
	renamed = true;
	std::this_thread::sleep_for(10ms);
	// Compares pointers, not text: the second lookup must return the same stored string although
	// the kernel name has changed.
	EXPECT_EQ(first, kest_ThreadGetName(tid)) << "cached";
	EXPECT_STREQ("kest-worker", kest_ThreadGetName(tid));
	done = true;
	t.join();
	EXPECT_STREQ("unknown", kest_ThreadGetName(0));
	EXPECT_STREQ("unknown", kest_ThreadGetName(1));	// not a thread of this process
}

// The lock manager prints the name of a lock's holder, which may end while
// the text is in use; the collector's pass then clears the thread's slot.
TEST_F(ThreadsTest, ANameLookedUpStaysReadableAfterTheThreadEndedAndWasCollected)
{
	// Holds the bare pointers without copying the text, so the reads at the end touch the storage
	// the lookup handed out.
	std::vector<const char *> names;
	std::vector<std::thread> threads;
	std::atomic<int> ready{0};
	std::atomic<bool> go{false};
	std::vector<pid_t> tids(3);
	// Two threads share a name on purpose, for the pointer comparison at the end.
	const char *want[] = {"short-lived", "short-lived", "other-one"};
	for (int i = 0; i < 3; ++i)
		threads.emplace_back([&, i] {
			pthread_setname_np(pthread_self(), want[i]);
			// Written before ready is raised, so ready == 3 means all three ids can be read. The
			// vector already has its full size, so the threads write to separate elements.
			tids[i] = gettid();
			++ready;
			while (!go)
				std::this_thread::sleep_for(1ms);
		});
	while (ready < 3)
		std::this_thread::sleep_for(1ms);
	for (pid_t tid : tids)
		names.push_back(kest_ThreadGetName(tid));
	go = true;
	for (auto &t : threads)
		t.join();
	kest_ThreadsCheck();	// clears the slots of the ended threads
	for (int i = 0; i < 3; ++i) {
		EXPECT_STREQ("unknown", kest_ThreadGetName(tids[i])) << "slot " << i << " still cached";
		EXPECT_STREQ(want[i], names[i]);
	}
	EXPECT_EQ(names[0], names[1]) << "one copy per distinct name";
}

} // namespace
