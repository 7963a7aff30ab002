// Delayed callbacks through a real timer service (a thread of its own, the
// delay in milliseconds), and through the daemon's minimal one that calls at
// once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "ifmgr_netmon.h"
#include "support/cache_fixture.h"

using namespace netmon_test;
using namespace kest_test;

int CacheTest::delayed() { return 1; }

// --- the timer service this program supplies ------------------------------

struct voip_timer_entry_s {
	std::chrono::steady_clock::time_point due;
	void (*func)(void *);
	void *arg;
};

namespace {

struct timer_service {
	std::mutex lock;
	std::condition_variable wake;
	std::set<voip_timer_entry_t *> armed;
	std::vector<voip_timer_entry_t *> retired;	// fired handles stay valid for remove()
	bool direct = false;	// behave like the daemon's minimal service
	int added = 0, removed_ok = 0;
	std::thread worker;

	void run()
	{
		std::unique_lock<std::mutex> hold(lock);
		for (;;) {
			voip_timer_entry_t *next = nullptr;
			for (auto *t : armed)
				if (next == nullptr || t->due < next->due)
					next = t;
			if (next == nullptr) {
				wake.wait(hold);
				continue;
			}
			if (wake.wait_until(hold, next->due) == std::cv_status::no_timeout && armed.count(next) &&
			    std::chrono::steady_clock::now() < next->due)
				continue;
			if (!armed.count(next) || std::chrono::steady_clock::now() < next->due)
				continue;
			armed.erase(next);
			retired.push_back(next);
			hold.unlock();
			next->func(next->arg);	// never under our lock
			hold.lock();
		}
	}
};

timer_service &service()
{
	static timer_service *s = [] {
		auto *t = new timer_service;
		t->worker = std::thread([t] { t->run(); });
		t->worker.detach();
		return t;
	}();
	return *s;
}

} // namespace

namespace {
int init_calls;	// before any thread exists: no lock needed
} // namespace

extern "C" int voip_timer_init(void)
{
	++init_calls;
	return 0;
}

extern "C" voip_timer_entry_t *voip_timer_add_timer(long delay, void (*func)(void *), void *arg)
{
	timer_service &s = service();
	{
		std::lock_guard<std::mutex> hold(s.lock);
		++s.added;
		if (!s.direct) {
			auto *t = new voip_timer_entry_t{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
							 func, arg};
			s.armed.insert(t);
			s.wake.notify_all();
			return t;
		}
	}
	func(arg);
	return nullptr;
}

extern "C" int voip_timer_remove_timer(voip_timer_entry_t *del_entry)
{
	timer_service &s = service();
	std::lock_guard<std::mutex> hold(s.lock);
	if (del_entry == nullptr || s.armed.erase(del_entry) == 0)
		return -1;
	s.retired.push_back(del_entry);
	++s.removed_ok;
	s.wake.notify_all();
	return 0;
}

namespace {

// Some user-mode emulators cannot start threads; the service needs one.
bool threads_work()
{
	static const bool works = [] {
		const pid_t pid = fork();
		if (pid == 0) {
			std::thread t([] {});
			t.join();
			_exit(0);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}();
	return works;
}

class Delayed : public CacheTest {
protected:
	void SetUp() override
	{
		if (!threads_work())
			GTEST_SKIP() << "threads cannot be started here";
		CacheTest::SetUp();
	}
	void TearDown() override
	{
		if (threads_work())
			CacheTest::TearDown();
	}
};

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(320)); }

} // namespace

TEST_F(Delayed, AdditionsWaitAndABurstCollapsesIntoOneDeliveryForTheLast)
{
	EXPECT_EQ(init_calls, 1);
	send_link(RTM_NEWLINK, 2, "eth0", up_running);
	send_link(RTM_NEWLINK, 3, "eth1", up_running);
	EXPECT_TRUE(events().take_ifs().empty());	// nothing yet
	settle();
	// The second creation replaced the first's pending delivery.
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth1", 3, 1, CHANGE_OPERATION, wildcard_tag}}));

	send_link(RTM_NEWLINK, 2, "eth0", IFF_UP);
	send_addr(RTM_NEWADDR, 2, AF_INET, "10.0.0.2", 8);
	send_route(RTM_NEWROUTE, AF_INET, "10.0.0.0", 8, nullptr, 2);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	send_link(RTM_NEWLINK, 3, "eth1", IFF_UP);
	EXPECT_TRUE(events().take_ifs().empty());
	EXPECT_TRUE(events().take_rts().empty());
	settle();
	auto ifs = events().take_ifs();
	ASSERT_EQ(ifs.size(), 2u);
	// Link and address deliveries are separate kinds; the link one is for
	// the interface changed last.
	EXPECT_EQ(std::count(ifs.begin(), ifs.end(), if_event{"eth1", 3, 0, CHANGE_OPERATION, wildcard_tag}), 1);
	EXPECT_EQ(std::count(ifs.begin(), ifs.end(), if_event{"eth0", 2, 0, CHANGE_ADDRESS, wildcard_tag}), 1);
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth0", 2, wildcard_tag}}));
	EXPECT_GE(service().removed_ok, 1);
}

TEST_F(Delayed, RemovalsAreImmediateAndAPendingDeliveryKeepsItsInterface)
{
	send_link(RTM_NEWLINK, 4, "eth2", up_running);
	settle();
	events().take_ifs();
	send_link(RTM_NEWLINK, 4, "eth2", IFF_UP);	// delivery pending for eth2
	send_route(RTM_NEWROUTE, AF_INET, "10.4.0.0", 16, nullptr, 4);
	send_route(RTM_DELROUTE, AF_INET, "10.4.0.0", 16, nullptr, 4);	// at once
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth2", 4, wildcard_tag}}));
	send_link(RTM_DELLINK, 4, "eth2", 0);	// at once; the cache lets go of eth2
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth2", -1, -1, CHANGE_OPERATION, wildcard_tag}}));
	EXPECT_EQ(ifmgr_get_interfaces(nullptr), 0);
	settle();
	// The pending deliveries still ran with a readable record (ASan would
	// report a use after free otherwise).
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth2", -1, -1, CHANGE_OPERATION, wildcard_tag}}));
	EXPECT_EQ(events().take_rts(), (std::vector<rt_event>{{"eth2", -1, wildcard_tag}}));
}

TEST_F(Delayed, ServiceThatCallsAtOnceDeliversExactlyOnce)
{
	{
		std::lock_guard<std::mutex> hold(service().lock);
		service().direct = true;
	}
	send_link(RTM_NEWLINK, 5, "eth3", up_running);
	send_link(RTM_NEWLINK, 5, "eth3", IFF_UP);
	EXPECT_EQ(events().take_ifs(), (std::vector<if_event>{{"eth3", 5, 1, CHANGE_OPERATION, wildcard_tag},
							      {"eth3", 5, 0, CHANGE_OPERATION, wildcard_tag}}));
	{
		std::lock_guard<std::mutex> hold(service().lock);
		service().direct = false;
	}
}
