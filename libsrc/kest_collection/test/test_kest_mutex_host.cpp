// Lock manager deadlock detection. The deadlocked threads hang by design,
// so they run in a forked child that the test kills afterwards (fork is why
// this file is host-only: qemu-arm's user emulation cannot run it).

#include "kest_mutex.h"

#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "kest_log_capture.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> deadlock_callbacks{0};
void on_deadlock() { deadlock_callbacks.fetch_add(1); }

// The manager keeps the callback of its first set-up, so it is set up with
// the test callback before any test can touch it.
class ManagerWithCallback : public ::testing::Environment {
public:
	void SetUp() override { ASSERT_EQ(1, kest_mutex_mgr_check_init(on_deadlock)); }
};
[[maybe_unused]] ::testing::Environment *const manager_env =
	::testing::AddGlobalTestEnvironment(new ManagerWithCallback);

struct Mutex {
	Mutex(const char *creator, unsigned line) { kest_mutex_init(&m, nullptr, creator, line); }
	kest_mutex_t m;
};

class MutexTest : public ::testing::Test {
protected:
	LogCapture log;
};

// Two threads take two mutexes in opposite order, with LCE_MUTEX at debug.
TEST_F(MutexTest, DeadlockIsReportedBeforeTheThreadsBlock)
{
	log.level(LCE_MUTEX, KESTLOG_LEVEL_DEBUG);
	const int callbacks_before = deadlock_callbacks.load();
	int pipefd[2];
	ASSERT_EQ(0, pipe(pipefd));
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(pipefd[0]);
		static Mutex a("make_a", 100), b("make_b", 200);
		static std::atomic<int> first_held{0};
		auto worker = [](kest_mutex_t *x, kest_mutex_t *y, const char *fn) {
			kest_mutex_lock(x, fn, 1);
			first_held.fetch_add(1);
			while (first_held.load() < 2)
				std::this_thread::sleep_for(1ms);
			kest_mutex_lock(y, fn, 2);
		};
		std::thread t1(worker, &a.m, &b.m, "worker_ab");
		std::thread t2(worker, &b.m, &a.m, "worker_ba");
		// Tell the parent whether the callback ran, then wait to be killed.
		for (;;) {
			const char c = deadlock_callbacks.load() > callbacks_before ? 'c' : '-';
			if (c == 'c') {
				(void)!write(pipefd[1], &c, 1);
				break;
			}
			std::this_thread::sleep_for(5ms);
		}
		for (;;)
			pause();
	}
	close(pipefd[1]);
	const bool reported = log.wait_for("Deadlock zwischen", 10s);
	char c = 0;
	struct timeval tv = {5, 0};
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(pipefd[0], &rd);
	if (select(pipefd[0] + 1, &rd, nullptr, nullptr, &tv) == 1)
		(void)!read(pipefd[0], &c, 1);
	close(pipefd[0]);
	kill(child, SIGKILL);
	int status = 0;
	waitpid(child, &status, 0);

	ASSERT_TRUE(reported) << log.text();
	const auto head = log.grep("Deadlock zwischen");
	ASSERT_EQ(1u, head.size()) << log.text();
	EXPECT_NE(std::string::npos, head[0].find("kest_mutex_mgr_detect_deadlock Deadlock zwischen 2 Threads in Prozess "))
		<< head[0];
	EXPECT_NE(std::string::npos, head[0].find("(" + std::to_string(child) + ") erkannt")) << head[0];
	const auto waiters = log.grep("kest_mutex_mgr_detect_deadlock Thread ");
	ASSERT_EQ(2u, waiters.size()) << log.text();
	// The reporting waiter comes first; each waits for the other's mutex.
	const std::regex line(R"(Thread \d+ wartet in (worker_\w+)\(2\) auf Mutex erzeugt von (make_\w)\((\d+)\) gehalten von (worker_\w+)\(1\) Stack: +0x)");
	std::smatch m0, m1;
	ASSERT_TRUE(std::regex_search(waiters[0], m0, line)) << waiters[0];
	ASSERT_TRUE(std::regex_search(waiters[1], m1, line)) << waiters[1];
	EXPECT_EQ(m0[1], m1[4]);
	EXPECT_EQ(m1[1], m0[4]);
	EXPECT_NE(m0[2], m1[2]);
	EXPECT_EQ('c', c) << "deadlock callback was not called";
}

} // namespace
