// Mutex wrapper and lock manager, with real threads.

#include "kest_mutex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kest_log_capture.h"
#include "kest_threads.h"

using namespace std::chrono_literals;

namespace {

// Holds one kest_mutex_t for a scope. Creator and line come back in the log messages, so tests
// pass distinct values and search for them, for example "cache:99". Threads using the mutex must
// be joined before the scope ends.
struct Mutex {
	explicit Mutex(bool recursive = false, const char *creator = "creator", unsigned line = 7)
	{
		pthread_mutexattr_t attr;
		pthread_mutexattr_init(&attr);
		if (recursive)
			pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
		// gtest's ASSERT macros cannot be used in a constructor, so a failed init is recorded but
		// the test goes on.
		EXPECT_EQ(0, kest_mutex_init(&m, &attr, creator, line));
		pthread_mutexattr_destroy(&attr);
	}
	~Mutex() { kest_mutex_destroy(&m); }
	kest_mutex_t m;
};

// trylock from another thread: tells whether the POSIX mutex is free.
int trylock_elsewhere(kest_mutex_t *m)
{
	int rc = -1;
	// Ownership is per thread: the holder of a recursive mutex would get in again, so only another
	// thread can tell whether it is free.
	std::thread t([&] {
		rc = kest_mutex_trylock(m, "other", 1);
		// A successful probe is undone by the same thread, because an unlock from any other would
		// be refused.
		if (rc == 0)
			kest_mutex_unlock(m, "other", 2);
	});
	// The join also makes rc readable here without further locking.
	t.join();
	return rc;
}

class MutexTest : public ::testing::Test {
protected:
	LogCapture log;
	// NONE counts as not set, so with false the outcome still depends on the level of LCE_OTHER.
	void diagnostics(bool on) { log.level(LCE_MUTEX, on ? KESTLOG_LEVEL_DEBUG : KESTLOG_LEVEL_NONE); }
};

// Init writes to the caller's attribute object: it goes in as recursive and comes out as normal.
// The recursion is remembered in the wrapper's own flag, and the wrapper counts the nested locks
// itself.
TEST_F(MutexTest, InitRecordsCreatorAndTurnsRecursiveAttributeIntoNormal)
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	kest_mutex_t m;
	ASSERT_EQ(0, kest_mutex_init(&m, &attr, "make_cache", 42));
	int type = -1;
	pthread_mutexattr_gettype(&attr, &type);
	EXPECT_EQ(PTHREAD_MUTEX_NORMAL, type);
	EXPECT_EQ(1, m.recursive);
	EXPECT_STREQ("make_cache", m.created_by);
	EXPECT_EQ(42u, m.created_in_line);
	// owner is the thread that ran init, not a holder; an unheld mutex has locked_tid 0 and
	// locked_count 0.
	EXPECT_EQ(static_cast<pid_t>(gettid()), m.owner);
	EXPECT_EQ(0, m.locked_tid);
	EXPECT_EQ(0u, m.locked_count);
	pthread_mutexattr_destroy(&attr);
	kest_mutex_destroy(&m);

	kest_mutex_t plain;
	ASSERT_EQ(0, kest_mutex_init(&plain, nullptr, "plain", 1));
	EXPECT_EQ(0, plain.recursive);
	kest_mutex_destroy(&plain);
}

// The lock's fast path reads the level table itself; it must agree with the
// logging client: either category at debug, or LCE_OTHER at debug for a
// category that is not set, turns the tracking on.
TEST_F(MutexTest, TrackingFollowsTheLevelsAsTheClientReadsThem)
{
	struct level_case {
		kestlog_level_t other, laufzeit, mutex;
		bool tracked;
	};
	// Row three has LCE_OTHER at EDEBUG, yet both categories are set to INFO, so nothing falls
	// back and tracking stays off. In row six LAUFZEIT is set to ERROR, but the unset MUTEX takes
	// DEBUG from LCE_OTHER and turns it on.
	const level_case cases[] = {
		{KESTLOG_LEVEL_ERROR, KESTLOG_LEVEL_NONE, KESTLOG_LEVEL_NONE, false},
		{KESTLOG_LEVEL_DEBUG, KESTLOG_LEVEL_NONE, KESTLOG_LEVEL_NONE, true},
		{KESTLOG_LEVEL_EDEBUG, KESTLOG_LEVEL_INFO, KESTLOG_LEVEL_INFO, false},
		{KESTLOG_LEVEL_ERROR, KESTLOG_LEVEL_DEBUG, KESTLOG_LEVEL_NONE, true},
		{KESTLOG_LEVEL_ERROR, KESTLOG_LEVEL_NONE, KESTLOG_LEVEL_EDEBUG, true},
		{KESTLOG_LEVEL_DEBUG, KESTLOG_LEVEL_ERROR, KESTLOG_LEVEL_NONE, true},
		{KESTLOG_LEVEL_DEBUG, KESTLOG_LEVEL_ERROR, KESTLOG_LEVEL_WARNING, false},
	};
	for (const level_case &c : cases) {
		log.level(LCE_OTHER, c.other);
		log.level(LCE_LAUFZEIT, c.laufzeit);
		log.level(LCE_MUTEX, c.mutex);
		Mutex mx;
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "case", 1));
		EXPECT_EQ(c.tracked ? 1u : 0u, mx.m.is_watched) << c.other << c.laufzeit << c.mutex;
		// This compares addresses, not text: the lock keeps the caller's pointer, and the two
		// equal literals must share one address.
		EXPECT_EQ(c.tracked ? "case" : nullptr, mx.m.locked_by) << c.other << c.laufzeit << c.mutex;
		EXPECT_EQ(0, kest_mutex_unlock(&mx.m, "case", 2));
		EXPECT_EQ(0u, mx.m.is_watched);
	}
	// Ends with the levels of the first row, where tracking is off.
	log.level(LCE_OTHER, KESTLOG_LEVEL_ERROR);
	log.level(LCE_LAUFZEIT, KESTLOG_LEVEL_NONE);
	log.level(LCE_MUTEX, KESTLOG_LEVEL_NONE);
}

TEST_F(MutexTest, RelockingNonRecursiveIsRefusedAtOnceWithBacktrace)
{
	Mutex mx(false, "ifmgr_init", 12);
	ASSERT_EQ(0, kest_mutex_lock(&mx.m, "first", 1));
	// A plain POSIX lock would hang here, so returning at all shows that the holder is checked
	// before blocking.
	EXPECT_EQ(KEST_MUTEX_ALREADY_HELD, kest_mutex_lock(&mx.m, "second", 2));
	// trylock keeps the usual EBUSY instead of the wrapper's own code, but logs the same
	// complaint.
	EXPECT_EQ(EBUSY, kest_mutex_trylock(&mx.m, "third", 3));

	const std::string me = std::to_string(gettid());
	EXPECT_EQ(2u, log.count("Thread " + me + "(")) << log.text();
	EXPECT_EQ(2u, log.count("is trying to lock already held mutex (ifmgr_init:12)")) << log.text();
	EXPECT_EQ(2u, log.count("Backtrace: 0x")) << log.text();
	// Two refused attempts with two error lines each, the message and the backtrace, make four.
	EXPECT_EQ(4u, log.count("[LAUFZEIT-Error ")) << log.text();

	// The refused attempts left the holder's single lock intact.
	EXPECT_EQ(1u, mx.m.locked_count);
	EXPECT_EQ(0, kest_mutex_unlock(&mx.m, "first", 4));
	EXPECT_EQ(0, trylock_elsewhere(&mx.m));
}

TEST_F(MutexTest, RecursiveNeedsAsManyUnlocksAsLocks)
{
	// The counting has to come out the same with and without the tracking.
	for (bool diag : {false, true}) {
		SCOPED_TRACE(diag ? "diagnostics on" : "diagnostics off");
		diagnostics(diag);
		Mutex mx(true);
		for (int i = 0; i < 3; ++i)
			ASSERT_EQ(0, kest_mutex_lock(&mx.m, "rec", 10 + i));
		EXPECT_EQ(3u, mx.m.locked_count);
		// A successful trylock counts as a lock too: three locks and this one make 4, so after the
		// three unlocks below the count is 1 and other threads still get EBUSY.
		EXPECT_EQ(0, kest_mutex_trylock(&mx.m, "rec", 13));
		EXPECT_EQ(4u, mx.m.locked_count);
		for (int i = 0; i < 3; ++i) {
			ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "rec", 20 + i));
			EXPECT_EQ(EBUSY, trylock_elsewhere(&mx.m)) << "released after " << i + 1 << " unlocks";
		}
		ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "rec", 23));
		EXPECT_EQ(0, trylock_elsewhere(&mx.m));
		EXPECT_EQ(0u, mx.m.is_watched);
		EXPECT_EQ(0, mx.m.lockcnt);
	}
	EXPECT_EQ(0u, log.count("Error")) << log.text();
}

TEST_F(MutexTest, UnlockByNonHolderIsRefusedAndLeavesTheLock)
{
	Mutex mx(false, "cache", 99);
	// Nobody holds it.
	EXPECT_EQ(1, kest_mutex_unlock(&mx.m, "nobody", 1));
	// An unheld mutex is reported with thread 0 and the name "unknown".
	EXPECT_EQ(1u, log.count("is trying to unlock mutex(cache:99) locked by 0(unknown)")) << log.text();

	// The two flags fix the order: the foreign unlock runs only once the lock is really held, and
	// the holder keeps it until the checks are done.
	std::atomic<bool> held{false}, release{false};
	const pid_t self = static_cast<pid_t>(gettid());
	std::thread holder([&] {
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "holder", 5));
		held = true;
		while (!release)
			std::this_thread::sleep_for(1ms);
		EXPECT_EQ(0, kest_mutex_unlock(&mx.m, "holder", 6));
	});
	while (!held)
		std::this_thread::sleep_for(1ms);
	// Drops the first refusal, so the counts below cover the second one alone.
	log.clear();
	EXPECT_EQ(1, kest_mutex_unlock(&mx.m, "intruder", 7));
	const auto lines = log.grep("is trying to unlock mutex(cache:99) locked by");
	ASSERT_EQ(1u, lines.size()) << log.text();
	// The line must start from the calling thread, not from the holder it also names.
	EXPECT_NE(std::string::npos, lines[0].find("Thread " + std::to_string(self) + "(")) << lines[0];
	EXPECT_EQ(1u, log.count("Backtrace: "));
	// Still busy with a count of 1: the refused unlock changed neither the POSIX mutex nor the
	// bookkeeping.
	EXPECT_EQ(EBUSY, kest_mutex_trylock(&mx.m, "intruder", 8));
	EXPECT_EQ(1u, mx.m.locked_count);
	release = true;
	holder.join();
	EXPECT_EQ(0, trylock_elsewhere(&mx.m));
}

TEST_F(MutexTest, CountsStayExactUnderContention)
{
	for (bool diag : {false, true}) {
		SCOPED_TRACE(diag ? "diagnostics on" : "diagnostics off");
		diagnostics(diag);
		Mutex mx(true);
		// Deliberately not atomic: only the mutex protects it, so a failure to exclude can show up
		// as lost increments. The expected totals are 4 * 5000 = 20000 without diagnostics and 4 *
		// 500 = 2000 with them.
		long counter = 0;
		std::vector<std::thread> ts;
		const int per_thread = diag ? 500 : 5000;
		for (int t = 0; t < 4; ++t)
			ts.emplace_back([&] {
				for (int i = 0; i < per_thread; ++i) {
					ASSERT_EQ(0, kest_mutex_lock(&mx.m, "inc", 1));
					ASSERT_EQ(0, kest_mutex_lock(&mx.m, "inc", 2));
					++counter;
					ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "inc", 3));
					ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "inc", 4));
				}
			});
		for (auto &t : ts)
			t.join();
		EXPECT_EQ(4L * per_thread, counter);
		EXPECT_EQ(0, mx.m.locked_tid);
	}
	EXPECT_EQ(0u, log.count("Error")) << log.text();
}

TEST_F(MutexTest, ConditionWaitChecksTheMutexAndHandsItOver)
{
	pthread_cond_t cond;
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	// kest_cond_timedwait takes an absolute time, so the condition must use the same clock that
	// fills "until" below.
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&cond, &ca);

	Mutex rec(true);
	ASSERT_EQ(0, kest_mutex_lock(&rec.m, "w", 1));
	// Refused for being recursive, although the caller holds it just once. The lock survives the
	// refusal, as the unlock after it succeeds.
	EXPECT_EQ(22, kest_cond_wait(&cond, &rec.m, "w", 2));
	EXPECT_EQ(1u, log.count("is trying to wait on condition object with a recursive mutex"));
	EXPECT_EQ(0, kest_mutex_unlock(&rec.m, "w", 3));

	Mutex mx(false, "queue", 3);
	EXPECT_EQ(1, kest_cond_wait(&cond, &mx.m, "w", 4));
	EXPECT_EQ(1u, log.count("is trying to wait on condition object but does not own mutex locked by 0(unknown)"))
		<< log.text();

	for (bool diag : {false, true}) {
		SCOPED_TRACE(diag ? "diagnostics on" : "diagnostics off");
		diagnostics(diag);
		// Timed wait that expires: the caller holds the mutex again after.
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "w", 5));
		struct timespec until;
		clock_gettime(CLOCK_MONOTONIC, &until);
		until.tv_nsec += 20 * 1000 * 1000;
		// tv_nsec must stay below one second. Starting at 990000000, the sum is 1010000000, which
		// becomes 10000000 and one second more.
		if (until.tv_nsec >= 1000000000) {
			until.tv_nsec -= 1000000000;
			until.tv_sec += 1;
		}
		EXPECT_EQ(ETIMEDOUT, kest_cond_timedwait(&cond, &mx.m, &until, "w", 6));
		// The wait gives up ownership while it sleeps, so holder and count must be entered again
		// even when it ends in a timeout.
		EXPECT_EQ(static_cast<pid_t>(gettid()), mx.m.locked_tid);
		EXPECT_EQ(1u, mx.m.locked_count);

		// A real hand-over: the signaller can take the mutex while we wait.
		bool ready = false;
		// Started while this thread holds the mutex, so the signaller blocks until the wait
		// releases it. The signal therefore cannot come before the wait and get lost.
		std::thread signaller([&] {
			ASSERT_EQ(0, kest_mutex_lock(&mx.m, "s", 1));
			ready = true;
			pthread_cond_signal(&cond);
			ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "s", 2));
		});
		// A condition wait may wake without a signal, hence the loop; ready needs no atomic
		// because both threads touch it only under the mutex.
		while (!ready)
			ASSERT_EQ(0, kest_cond_wait(&cond, &mx.m, "w", 7));
		EXPECT_EQ(static_cast<pid_t>(gettid()), mx.m.locked_tid);
		EXPECT_EQ(0, kest_mutex_unlock(&mx.m, "w", 8));
		signaller.join();
	}
	pthread_cond_destroy(&cond);
	pthread_condattr_destroy(&ca);
}

TEST_F(MutexTest, LongWaitAndLongHoldAreReported)
{
	// The reports are debug lines of LCE_LAUFZEIT, which also turns the
	// tracking on.
	log.level(LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG);
	Mutex mx(false, "slow_lock", 31);
	std::atomic<bool> held{false};
	std::thread holder([&] {
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "holder_fn", 40));
		held = true;
		std::this_thread::sleep_for(150ms);
		ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "holder_fn", 41));
	});
	// Locking only after this point makes sure that the waiter meets a held mutex.
	while (!held)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(0, kest_mutex_lock(&mx.m, "waiter_fn", 50));
	ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "waiter_fn", 51));
	holder.join();

	// There are two releases but one report: the waiter lets go at once, which is too short a hold
	// to be logged.
	const auto held_lines = log.grep("kest_mutex_lock_released[");
	ASSERT_EQ(1u, held_lines.size()) << log.text();
	std::smatch m;
	ASSERT_TRUE(std::regex_search(held_lines[0], m,
				      std::regex(R"(slow_lock, 31\] released_by\(holder_fn,41\) locked_by\(\d+,[^,]*,holder_fn,40\) held t=(\d+)mS!)")))
		<< held_lines[0];
	EXPECT_GE(std::stoi(m[1]), 150);
	// The upper bound catches a wrong unit: 150 ms given in microseconds would read 150000.
	EXPECT_LT(std::stoi(m[1]), 1000);

	const auto wait_lines = log.grep("kest_mutex_lock_aquired[");
	ASSERT_EQ(1u, wait_lines.size()) << log.text();
	// By the time this line is logged the waiter is the holder, so the holder it waited for has to
	// be kept separately as locked_prev.
	ASSERT_TRUE(std::regex_search(wait_lines[0], m,
				      std::regex(R"(locked_by\(\d+,[^,]*,waiter_fn,50\) locked_prev\(\d+,[^,]*,holder_fn,40,freed@\d{6}\) waiting t=(\d+)mS!)")))
		<< wait_lines[0];
	// The wait begins some time after the hold does, so the bound is 100 ms lower than the sleep.
	EXPECT_GE(std::stoi(m[1]), 50);
	EXPECT_NE(std::string::npos, wait_lines[0].find("-Debug")) << wait_lines[0];
}

TEST_F(MutexTest, ManagerRejectsBadParametersAndUnbalancedRelease)
{
	log.level(LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG);
	Mutex mx(false, "unbalanced", 5);
	// The cast forces in a list type the manager must refuse; the log shows it as 0x2, while
	// MM_LOCKED prints as 0x1.
	kest_mutex_mgr_add(static_cast<mutex_mgr_list_t>(2), &mx.m, pthread_self(), "f", 1);
	kest_mutex_mgr_remove(MM_LOCKED, nullptr, pthread_self());
	EXPECT_EQ(1u, log.count("kest_mutex_mgr_add type 0x2 mutex 0x")) << log.text();
	EXPECT_EQ(1u, log.count("kest_mutex_mgr_remove type 0x1 mutex (nil) Parameter ungueltig")) << log.text();

	// Called without any lock before it, so the release has no partner. That is logged as a count
	// error, and the mutex still ends up unwatched.
	kest_mutex_lock_released(&mx.m, "releaser", 9);
	const auto err = log.grep("kest_mutex_lock_released[");
	ASSERT_EQ(1u, err.size()) << log.text();
	EXPECT_NE(std::string::npos, err[0].find("unbalanced, 5] released_by(releaser,9)"));
	EXPECT_NE(std::string::npos, err[0].find("Lock Cnt Error"));
	EXPECT_GE(log.count("   + 0x"), 1u) << log.text();
	EXPECT_EQ(0u, mx.m.is_watched);
}

TEST_F(MutexTest, ShowAllListsWaitersAndHolders)
{
	// Must come before the first lock, because the levels at lock time decide whether a mutex is
	// tracked.
	diagnostics(true);
	Mutex mx(false, "shown", 77);
	ASSERT_EQ(0, kest_mutex_lock(&mx.m, "show_holder", 3));
	std::thread waiter([&] {
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "show_waiter", 4));
		ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "show_waiter", 5));
	});
	// The waiter is on the list before it blocks; poll until it shows up.
	bool seen = false;
	for (int i = 0; i < 500 && !seen; ++i) {
		// Each round starts with an empty log, so the counts of exactly 1, here and after the
		// loop, refer to a single listing.
		log.clear();
		kest_mutex_mgr_show_all();
		seen = log.count("wartet in show_waiter(4) auf Mutex gehalten von show_holder(3) erzeugt von shown(77)") == 1;
		if (!seen)
			std::this_thread::sleep_for(2ms);
	}
	EXPECT_TRUE(seen) << log.text();
	EXPECT_EQ(1u, log.count("haelt Mutex in show_holder(3) erzeugt von shown(77)")) << log.text();
	// The waiter is blocked on this mutex, so joining it before the unlock would never return.
	ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "show_holder", 6));
	waiter.join();
}

} // namespace
