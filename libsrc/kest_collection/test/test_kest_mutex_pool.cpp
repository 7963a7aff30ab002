// The lock manager's fixed pool of 64 entries.
//
// This test holds 70 locks in one thread at once. ThreadSanitizer's own
// lock-order detector keeps at most 64 held locks per thread and aborts
// beyond that, so it is switched off for this executable only; the other
// lock tests run with it.

#include "kest_mutex.h"

#include <gtest/gtest.h>

#include <vector>

#include "kest_log_capture.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options(void);
extern "C" const char *__tsan_default_options(void) { return "detect_deadlocks=0"; }
#endif

namespace {

struct Mutex {
	Mutex() { kest_mutex_init(&m, nullptr, "creator", 7); }
	~Mutex() { kest_mutex_destroy(&m); }
	kest_mutex_t m;
};

class MutexTest : public ::testing::Test {
protected:
	LogCapture log;
	void diagnostics(bool on) { log.level(LCE_MUTEX, on ? KESTLOG_LEVEL_DEBUG : KESTLOG_LEVEL_NONE); }
};

TEST_F(MutexTest, PoolOf64EntriesReportsExhaustionOnce)
{
	diagnostics(true);
	std::vector<Mutex> mutexes(70);
	for (auto &mx : mutexes)
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "hold_many", 1));
	EXPECT_EQ(1u, log.count("zu wenig Listen-Eintraege")) << log.text();
	log.clear();
	kest_mutex_mgr_show_all();
	EXPECT_EQ(64u, log.count("haelt Mutex in hold_many(1) erzeugt von creator(7)")) << log.text();
	for (auto &mx : mutexes)
		ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "hold_many", 2));
	log.clear();
	kest_mutex_mgr_show_all();
	EXPECT_EQ(0u, log.count("haelt Mutex")) << log.text();

	// Entries went back to the pool; exhaustion is not reported again.
	for (auto &mx : mutexes)
		ASSERT_EQ(0, kest_mutex_lock(&mx.m, "hold_many", 3));
	for (auto &mx : mutexes)
		ASSERT_EQ(0, kest_mutex_unlock(&mx.m, "hold_many", 4));
	EXPECT_EQ(0u, log.count("zu wenig Listen-Eintraege"));
	EXPECT_EQ(0u, log.count("Lock Cnt Error"));
}

} // namespace
