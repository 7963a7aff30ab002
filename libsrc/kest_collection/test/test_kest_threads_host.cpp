// Thread registry and watchdog. The registry is per process and lives for
// ever, and its control files are in /data/tmp, so every case runs in a
// fresh child with a private root, without the power to raise scheduling
// priority (the refusal is what an ordinary process meets). Passes
// are driven with kest_ThreadsPrint / kest_ThreadsCheck, never by waiting
// for the collector's 20 seconds.

#include "kest_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest_device_root.h"
#include "kest_log_capture.h"

using namespace std::chrono_literals;
using kest_test::in_device_root;
using kest_test::put_file;
using kest_test::slurp;

namespace {

// A thread that runs the functions it is given, one at a time, so a test can
// decide exactly when it registers, ticks and ends.
class Worker {
public:
	Worker()
		: t_([this] { run(); })
	{
	}
	~Worker() { stop(); }
	void stop()
	{
		if (!t_.joinable())
			return;
		{
			std::lock_guard<std::mutex> g(m_);
			quit_ = true;
		}
		cv_.notify_all();
		t_.join();
	}
	// Runs f on the worker and waits for it.
	template <typename F> auto call(F f) -> decltype(f())
	{
		decltype(f()) result{};
		std::mutex dm;
		std::condition_variable dcv;
		bool done = false;
		{
			std::lock_guard<std::mutex> g(m_);
			job_ = [&] {
				result = f();
				std::lock_guard<std::mutex> dg(dm);
				done = true;
				dcv.notify_all();
			};
		}
		cv_.notify_all();
		std::unique_lock<std::mutex> dl(dm);
		dcv.wait(dl, [&] { return done; });
		return result;
	}
	pid_t tid() { return call([] { return static_cast<pid_t>(gettid()); }); }

private:
	void run()
	{
		std::unique_lock<std::mutex> l(m_);
		for (;;) {
			cv_.wait(l, [this] { return quit_ || job_; });
			if (job_) {
				auto j = std::move(job_);
				job_ = nullptr;
				l.unlock();
				j();
				l.lock();
				continue;
			}
			if (quit_)
				return;
		}
	}
	std::mutex m_;
	std::condition_variable cv_;
	std::function<void()> job_;
	bool quit_ = false;
	std::thread t_;
};

// Every case as an ordinary process would meet it: scheduling requests that
// raise priority are refused.
std::string run_case(const std::function<std::string()> &body)
{
	return in_device_root([] {}, body, true);
}

std::string dump_path() { return "/data/tmp/thread_dump_" + std::to_string(getpid()) + ".txt"; }

// The collector registers itself right after it starts; wait for its slot.
bool collector_listed()
{
	for (int i = 0; i < 400; ++i) {
		kest_ThreadsPrint();
		if (slurp(dump_path()).find("NAME[watched_threads_garbage_collector]") != std::string::npos)
			return true;
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

class Registry : public ::testing::Test {
protected:
	void SetUp() override { log.level(LCE_KEST_THREAD, KESTLOG_LEVEL_EDEBUG); }
	LogCapture log;
};

TEST_F(Registry, HeartbeatsReportAMissedTickOnceAndReArm)
{
	const std::string out = run_case([] {
		Worker w;
		w.call([] {
			kest_registerThread(49, 300);
			return 0;
		});
		for (int i = 0; i < 3; ++i) {
			std::this_thread::sleep_for(40ms);
			if (w.call([] { return kest_tickThread(); }) != 0)
				return std::string("tick failed");
		}
		kest_ThreadsPrint();			// all in time
		std::this_thread::sleep_for(450ms);
		kest_ThreadsPrint();			// overdue: reported
		kest_ThreadsPrint();			// still overdue: not again
		w.call([] { return kest_tickThread(); });	// late after a report: error
		std::this_thread::sleep_for(400ms);
		w.call([] { return kest_tickThread(); });	// late, not reported yet: warning
		std::this_thread::sleep_for(450ms);
		kest_ThreadsPrint();			// re-armed: reported again
		return std::string("ok");
	});
	EXPECT_EQ("ok", out);
	// The three ticks in time: extended debug only.
	const auto in_time = log.grep("THREAD[file_watch] PID[");
	ASSERT_EQ(5u, in_time.size()) << log.text();
	for (int i = 0; i < 3; ++i) {
		EXPECT_NE(std::string::npos, in_time[i].find("[KEST_THREAD-EDebug ")) << in_time[i];
		EXPECT_NE(std::string::npos, in_time[i].find("INTERVAL[300ms] getriggered nach ")) << in_time[i];
		EXPECT_NE(std::string::npos, in_time[i].find("ms - verbleibend ")) << in_time[i];
	}
	const auto missed = log.grep("keine Reaktion seit ");
	ASSERT_EQ(2u, missed.size()) << log.text();
	EXPECT_NE(std::string::npos, missed[0].find("[KEST_THREAD-Error ")) << missed[0];
	EXPECT_NE(std::string::npos, missed[0].find("NAME[file_watch] INTERVAL[300ms] POS[")) << missed[0];
	const auto late = log.grep("zu spaet getriggert");
	ASSERT_EQ(2u, late.size()) << log.text();
	EXPECT_NE(std::string::npos, late[0].find("-Error ")) << late[0];
	EXPECT_NE(std::string::npos, late[1].find("-Warning ")) << late[1];
}

std::atomic<int> cb_calls{0};
std::atomic<int> cb_pid{0}, cb_tid{0};
void on_timeout(int pid, int tid)
{
	cb_pid = pid;
	cb_tid = tid;
	cb_calls.fetch_add(1);
}

TEST_F(Registry, TimeoutCallbackUnlessWatchingIsIgnored)
{
	const std::string out = run_case([] {
		Worker w;
		const pid_t tid = w.tid();
		EXPECT_EQ(0, kest_ThreadRegisterTimeoutCallback(on_timeout));
		w.call([] {
			kest_registerThread(30, 50);
			return 0;
		});
		std::this_thread::sleep_for(120ms);
		kest_ThreadsPrint();		// forced passes never call back
		const int after_forced = cb_calls;
		kest_ThreadsCheck();		// the collector's pass: calls back
		const bool right_ids = cb_pid == getpid() && cb_tid == tid;
		const int after_check = cb_calls;

		w.call([] { return kest_tickThread(); });
		std::this_thread::sleep_for(120ms);
		put_file("/data/tmp/ignore_thread_watching", "");
		kest_ThreadsCheck();		// still logged, no callback
		const int after_ignored = cb_calls;
		EXPECT_EQ(0, kest_ThreadRegisterTimeoutCallback(nullptr));
		unlink("/data/tmp/ignore_thread_watching");
		kest_ThreadsCheck();		// default callback: nothing happens
		char buf[64];
		snprintf(buf, sizeof buf, "%d %d %d %d %d", after_forced, after_check, right_ids, after_ignored,
			 cb_calls.load());
		return std::string(buf);
	});
	EXPECT_EQ("0 1 1 1 1", out);
	EXPECT_EQ(2u, log.count("NAME[sntp_client] INTERVAL[50ms] POS[")) << log.text();
}

TEST_F(Registry, EndedThreadsLeaveTheTableAndTheDump)
{
	const std::string out = run_case([] {
		std::string report;
		auto w = std::make_unique<Worker>();
		auto u = std::make_unique<Worker>();
		w->call([] {
			kest_registerThread(65, 0);
			return 0;
		});
		const pid_t utid = u->call([] {
			pthread_setname_np(pthread_self(), "kest-cached");
			return static_cast<pid_t>(gettid());
		});
		report += kest_ThreadGetName(utid);
		if (!collector_listed())
			return std::string("collector missing");
		kest_ThreadsPrint();
		const std::string before = slurp(dump_path());
		w.reset();
		u.reset();
		// A pass writes a slot's dump line before it finds the thread gone,
		// and a joined thread may linger a moment: the dump of the pass after
		// the removal no longer lists it.
		std::string after;
		for (int i = 0; i < 200; ++i) {
			kest_ThreadsPrint();
			after = slurp(dump_path());
			if (after.find("NAME[housekeeping]") == std::string::npos &&
			    after.find("NAME[kest-cached]") == std::string::npos)
				break;
			std::this_thread::sleep_for(5ms);
		}
		for (const char *name : {"NAME[housekeeping]", "NAME[kest-cached]", "NAME[watched_threads_garbage_collector]"})
			report += std::string(" ") + (before.find(name) != std::string::npos ? "1" : "0") +
				  (after.find(name) != std::string::npos ? "1" : "0");
		// A pass without forcing dumps only on request (and debug level).
		unlink(dump_path().c_str());
		kest_ThreadsCheck();
		report += access(dump_path().c_str(), F_OK) == 0 ? " dumped" : " not-dumped";
		put_file("/data/tmp/thread_dump", "");
		kest_ThreadsCheck();
		report += access(dump_path().c_str(), F_OK) == 0 ? " dumped" : " not-dumped";
		return report;
	});
	EXPECT_EQ("kest-cached 10 10 11 not-dumped dumped", out);
	const auto ended = log.grep("ms] wurde beendet");
	ASSERT_EQ(2u, ended.size()) << log.text();
	const std::string both = ended[0] + ended[1];
	EXPECT_NE(std::string::npos, both.find("NAME[housekeeping]")) << both;
	EXPECT_NE(std::string::npos, both.find("NAME[kest-cached]")) << both;
	EXPECT_NE(std::string::npos, ended[0].find("[KEST_THREAD-Debug ")) << ended[0];
	EXPECT_GE(log.count(": logging to \"/data/tmp/thread_dump_"), 1u) << log.text();
	EXPECT_GE(log.count("]: running"), 1u) << log.text();
}

TEST_F(Registry, DuplicateUnknownAndUnnamedIdentities)
{
	const std::string out = run_case([] {
		std::string r;
		Worker w;
		const pid_t tid = w.tid();
		// A name looked up before the registration does not block it.
		r += kest_ThreadGetName(tid);
		w.call([] {
			kest_registerThread(26, 0);
			kest_registerThread(27, 0);
			return 0;
		});
		r += std::string(" ") + kest_ThreadGetName(tid);
		r += " " + std::to_string(w.call([] { return kest_tickThread(); }));

		Worker bad;
		const pid_t btid = bad.tid();
		bad.call([] {
			kest_registerThread(70, 0);	// a row without a name
			return 0;
		});
		r += " " + std::to_string(bad.call([] { return kest_tickThread(); }));
		bad.call([] {
			pthread_setname_np(pthread_self(), "own-name");
			kest_registerThread(76, 0);	// beyond the table: row 0
			return 0;
		});
		r += std::string(" ") + kest_ThreadGetName(btid) + " " +
		     slurp("/proc/self/task/" + std::to_string(btid) + "/comm");
		return r;
	});
	// The second registration is refused: the first slot (and name) stays.
	EXPECT_EQ("kest_collection net_monitor -1 -1 unknown own-name\n", out);
	EXPECT_EQ(1u, log.count("-> THREAD[net_config] mit PID[")) << log.text();
	EXPECT_EQ(1u, log.count("] mehrfach registriert!")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[net_monitor] - Kennung[26] auf PRIO[0] (logged)")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[net_config] - Kennung[27] auf PRIO[0] (not logged)")) << log.text();
	EXPECT_EQ(1u, log.count(": Thread[net_monitor] angetickt, aber kein Intervall gesetzt!")) << log.text();
	// A refused identity is not registered: its tick is that of a stranger.
	EXPECT_EQ(1u, log.count("kest_registerThread: ThreadKennung 70 - unvollstaendig initialisiert")) << log.text();
	EXPECT_EQ(2u, log.count("] angetickt, aber kein Intervall gesetzt!")) << log.text();
	EXPECT_EQ(1u, log.count("ungueltige ThreadKennung 76 ")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[unknown] - Kennung[76] auf PRIO[10] (logged)")) << log.text();
}

TEST_F(Registry, SchedulingRequestsAndTheirRefusal)
{
	const std::string out = run_case([] {
		Worker rt, raised, lowered;
		const pid_t rt_tid = rt.tid(), raised_tid = raised.tid(), lowered_tid = lowered.tid();
		rt.call([] {
			kest_registerThread(2, 0);	// SCHED_FIFO 2
			return 0;
		});
		raised.call([] {
			kest_registerThread(10, 0);	// nice -5
			return 0;
		});
		lowered.call([] {
			kest_registerThread(50, 0);	// nice 10
			return 0;
		});
		auto comm = [](pid_t t) { return slurp("/proc/self/task/" + std::to_string(t) + "/comm"); };
		const int policy = sched_getscheduler(rt_tid);
		char buf[256];
		snprintf(buf, sizeof buf, "%d %d %d|%s|%s|%s|%s %s %s", policy, getpriority(PRIO_PROCESS, static_cast<id_t>(raised_tid)),
			 getpriority(PRIO_PROCESS, static_cast<id_t>(lowered_tid)), comm(rt_tid).c_str(),
			 comm(raised_tid).c_str(), comm(lowered_tid).c_str(), kest_ThreadGetName(rt_tid),
			 kest_ThreadGetName(raised_tid), kest_ThreadGetName(lowered_tid));
		return std::string(buf);
	});
	EXPECT_EQ("0 0 10|audio_rx\n|sip_stack\n|syslog_fwd\n|audio_rx sip_stack syslog_fwd", out);
	EXPECT_EQ(1u, log.count("[KEST_THREAD-Error ")) << log.text();
	EXPECT_EQ(1u, log.count("setsched returned 1")) << log.text();	// EPERM from the real-time request
	EXPECT_EQ(1u, log.count("[KEST_THREAD-Info ")) << log.text();
	EXPECT_EQ(1u, log.count("setsched returned -1 -->exit")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[audio_rx] - Kennung[2] auf REALTIME PRIO[1] (logged)")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[sip_stack] - Kennung[10] auf PRIO[-5] (logged)")) << log.text();
	EXPECT_EQ(1u, log.count("registriert Thread[syslog_fwd] - Kennung[50] auf PRIO[10] (logged)")) << log.text();
}

TEST_F(Registry, FullTableRefusesRegistrationAndNameCaching)
{
	const std::string out = run_case([] {
		kest_ThreadRegisterTimeoutCallback(nullptr);	// starts the collector
		if (!collector_listed())
			return std::string("collector missing");
		std::vector<std::unique_ptr<Worker>> ws;
		for (int i = 0; i < KEST_THREAD_SLOTS; ++i) {
			ws.push_back(std::make_unique<Worker>());
			ws.back()->call([] {
				kest_registerThread(66, 0);
				return 0;
			});
		}
		Worker extra;
		return std::string(kest_ThreadGetName(extra.tid()));
	});
	EXPECT_EQ("unknown", out);
	EXPECT_EQ(static_cast<size_t>(KEST_THREAD_SLOTS - 1), log.count("registriert Thread[statistics] - Kennung[66] auf PRIO[15] (logged)"))
		<< log.text();
	EXPECT_EQ(1u, log.count("-> THREAD[statistics] mit PID[")) << log.text();
	EXPECT_EQ(1u, log.count("] Registrierung nicht moeglich - kein Speicher!")) << log.text();
}

TEST_F(Registry, QuitSignalLogsTheBacktraceOfEveryThread)
{
	const std::string out = run_case([] {
		registerBacktraceSignalHandler(LCE_KEST_THREAD, KESTLOG_LEVEL_WARNING);
		Worker a, b;
		a.call([] {
			kest_registerThread(20, 0);
			return 0;
		});
		b.call([] {
			pthread_setname_np(pthread_self(), "bt-plain");
			return 0;
		});
		if (!collector_listed())
			return std::string("collector missing");
		syscall(SYS_tgkill, getpid(), getpid(), SIGQUIT);
		std::this_thread::sleep_for(200ms);
		return std::to_string(getpid());
	});
	const std::string pid = out;
	ASSERT_FALSE(pid.empty());
	ASSERT_EQ(std::string::npos, pid.find_first_not_of("0123456789")) << out;
	// The main thread, the two workers and the collector, each with a
	// separator, a head line and at least one frame.
	EXPECT_EQ(4u, log.count("================================================")) << log.text();
	EXPECT_EQ(4u, log.count("pid=" + pid + " tid=")) << log.text();
	EXPECT_EQ(1u, log.count("pid=" + pid + " tid=" + pid + " [kest_collection] [kest_collection]:")) << log.text();
	EXPECT_EQ(1u, log.count("[ui_main] [ui_main]:")) << log.text();
	EXPECT_EQ(1u, log.count("[bt-plain] [bt-plain]:")) << log.text();
	EXPECT_EQ(1u, log.count("[THREAD_GARBAGE] [watched_threads_garbage_collector]:")) << log.text();
	EXPECT_GE(log.count("    0: 0x"), 4u) << log.text();
}

// The command's thread is detached and logs when it is done; in a child of
// its own nothing else touches the log set-up while it runs.
TEST_F(Registry, SystemCallRunsInTheBackground)
{
	log.level(LCE_KEST_THREAD, KESTLOG_LEVEL_DEBUG);
	const std::string out = run_case([] {
		std::string cmd = "sleep 0.05; echo done > /data/tmp/ran";
		kest_systemCall(cmd.data());
		cmd.assign(cmd.size(), 'X');	// the command was copied
		const bool early = access("/data/tmp/ran", F_OK) == 0;
		kest_systemCall(nullptr);
		for (int i = 0; i < 400 && access("/data/tmp/ran", F_OK) != 0; ++i)
			std::this_thread::sleep_for(5ms);
		std::this_thread::sleep_for(20ms);
		return std::string(early ? "early " : "background ") + slurp("/data/tmp/ran");
	});
	EXPECT_EQ("background done\n", out);
	EXPECT_EQ(1u, log.count("Fuehre systemcall sleep 0.05; echo done > /data/tmp/ran aus.")) << log.text();
	EXPECT_EQ(1u, log.count("sleep 0.05; echo done > /data/tmp/ran mit Status 0 beendet.")) << log.text();
}

} // namespace
