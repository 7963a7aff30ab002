// The worker side: server lists tried in order, and the DHCP results file
// turned into workers. The clock is a recorder here, never the system's.
// Host only: workers and fake servers are threads, which the user-mode
// emulation of the armhf test run cannot start.

#include "sntp_internal.h"

#include "fake_ntp_server.h"
#include "kest_log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kest_test::fake_ntp_server;
using kest_test::ntp_behaviour;

namespace {

// Guards clock_requests and clock_result, because workers call record_clock() from their own
// threads.
std::mutex mu;
std::condition_variable cv;
std::vector<timeval> clock_requests;
int clock_result = 0;

// Passed as the clock setter. It keeps the requested time even when told to fail, and sets errno
// because the caller's error line is built from it.
int record_clock(const timeval *tv)
{
	std::lock_guard<std::mutex> lock(mu);
	clock_requests.push_back(*tv);
	cv.notify_all();
	if (clock_result)
		errno = EPERM;
	return clock_result;
}

// Gives up after 10 s and returns whatever has arrived, so callers still have to check the size.
std::vector<timeval> wait_for_clock(std::size_t n)
{
	std::unique_lock<std::mutex> lock(mu);
	cv.wait_for(lock, std::chrono::seconds(10), [n] { return clock_requests.size() >= n; });
	return clock_requests;
}

// Workers are detached: a test knows one is done when its last line is in.
void wait_for_lines(const std::string &text, std::size_t n)
{
	// The steady clock keeps the limit at 10 s even if the wall clock is moved. Running out of
	// time is not reported here; the caller's own checks have to notice it.
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (std::chrono::steady_clock::now() < until) {
		std::size_t seen = 0;
		for (const auto &l : kest_test::log_lines())
			seen += l.text == text;
		if (seen >= n)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// Let the worker get from its last line to its end before the next test.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int64_t now_s()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return tv.tv_sec;
}

// With the default of three tries, a silent server costs about 3 * 200 = 600 ms instead of 15 s.
kest_sntp::options fast(uint16_t port)
{
	kest_sntp::options o = kest_sntp::default_options();
	o.port = port;
	o.reply_timeout_ms = 200;
	o.again_wait_ms = 100;
	return o;
}

// The exchange logs under another category, so this filter lets a test compare the worker's lines
// as an exact list.
std::vector<std::string> daemon_lines()
{
	std::vector<std::string> out;
	for (const auto &l : kest_test::log_lines())
		if (l.category == LCE_SYSLOG_DAEMON)
			out.push_back(l.text);
	return out;
}

class NtpWorker : public ::testing::Test {
protected:
	void SetUp() override
	{
		kest_test::log_reset();
		std::lock_guard<std::mutex> lock(mu);
		clock_requests.clear();
		clock_result = 0;
		// mkdtemp() writes the final name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/ntp_worker_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	// unlink() simply fails in tests that wrote no file. rmdir() needs the directory empty, so any
	// further file a test creates there must be removed first.
	void TearDown() override
	{
		unlink((dir + "/dhcp_options").c_str());
		rmdir(dir.c_str());
	}
	std::string write_options(const std::string &content)
	{
		const std::string path = dir + "/dhcp_options";
		// The temporary stream ends with this statement, which flushes and closes the file before
		// a worker can open it. A second call in the same test replaces the content.
		std::ofstream(path) << content;
		return path;
	}
	std::string dir;
};

} // namespace

TEST_F(NtpWorker, FirstServerSilentSecondSetsTheClock)
{
	fake_ntp_server first("127.0.0.2", 0, ntp_behaviour::silent);
	// The options hold one port for the whole list, so both servers share a port number and differ
	// in their loopback address.
	fake_ntp_server second("127.0.0.1", first.port(), ntp_behaviour::honest, -7200);
	EXPECT_EQ(kest_sntp::sync_from_list("127.0.0.2 127.0.0.1", fast(first.port()), record_clock), 0);
	// The silent server uses up all three tries before the list moves on; the second needs one.
	// The offset of -7200 s shows whose time was set.
	EXPECT_EQ(first.requests(), 3);
	EXPECT_EQ(second.requests(), 1);
	const auto set = wait_for_clock(1);
	ASSERT_EQ(set.size(), 1u);
	EXPECT_NEAR(static_cast<double>(set[0].tv_sec), static_cast<double>(now_s() - 7200), 2.0);
	const std::vector<std::string> want = {"kest_netd: try server=127.0.0.2", "kest_netd: try server=127.0.0.1",
					       "kest_netd: setting time"};
	EXPECT_EQ(daemon_lines(), want);
}

TEST_F(NtpWorker, TheFirstAnswerWinsAndTheRestAreNotTried)
{
	fake_ntp_server first("127.0.0.1", 0, ntp_behaviour::honest, 60);
	// An offset far from 60 s, so a clock set from this server would fail the check below.
	fake_ntp_server second("127.0.0.2", first.port(), ntp_behaviour::honest, 99999);
	EXPECT_EQ(kest_sntp::sync_from_list("127.0.0.1 127.0.0.2", fast(first.port()), record_clock), 0);
	EXPECT_EQ(second.requests(), 0);
	const auto set = wait_for_clock(1);
	ASSERT_EQ(set.size(), 1u);
	EXPECT_NEAR(static_cast<double>(set[0].tv_sec), static_cast<double>(now_s() + 60), 2.0);
}

TEST_F(NtpWorker, NoAnswerLeavesTheClockAlone)
{
	fake_ntp_server liar("127.0.0.1", 0, ntp_behaviour::zero_transmit);
	EXPECT_EQ(kest_sntp::sync_from_list("127.0.0.1 127.0.0.1", fast(liar.port()), record_clock), -1);
	// Two entries with three tries each: a repeated address is tried again, not skipped.
	EXPECT_EQ(liar.requests(), 6);
	EXPECT_TRUE(clock_requests.empty());
	EXPECT_EQ(kest_sntp::sync_from_list("", fast(liar.port()), record_clock), -1);
}

TEST_F(NtpWorker, AClockThatCannotBeSetIsReported)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest);
	clock_result = -1;
	// The result is 0 although the setter failed: it tells that a server answered, not that the
	// clock was changed.
	EXPECT_EQ(kest_sntp::sync_from_list("127.0.0.1", fast(server.port()), record_clock), 0);
	EXPECT_TRUE(kest_test::log_has(std::string("kest_netd: Error setting time: ") + std::to_string(EPERM) + " " +
				       std::strerror(EPERM)));
}

TEST_F(NtpWorker, OneWorkerPerNtpLine)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest, 1000);
	fake_ntp_server quiet("127.0.0.2", server.port(), ntp_behaviour::silent);
	// Only the two lines starting with exactly "42:" count. "420:" checks that the colon is part
	// of the match, and the repeated option gets a worker of its own.
	const std::string path = write_options(
		"3:192.168.1.1\n"
		"420:127.0.0.1\n"
		"42:127.0.0.1\n"
		"66:tftp.example\n"
		"42:127.0.0.2\n");
	EXPECT_EQ(kest_sntp::start_workers(path.c_str(), fast(server.port()), record_clock), 2);
	const auto set = wait_for_clock(1);
	// The worker with the silent server finishes last. Waiting for its closing line makes the
	// count of three requests final and keeps both servers alive while they are needed.
	wait_for_lines("kest_netd: no ntp servers could be reached", 1);
	ASSERT_EQ(set.size(), 1u);
	EXPECT_NEAR(static_cast<double>(set[0].tv_sec), static_cast<double>(now_s() + 1000), 2.0);
	EXPECT_TRUE(kest_test::log_has("kest_netd: ntp_servers=127.0.0.1"));
	EXPECT_TRUE(kest_test::log_has("kest_netd: ntp_servers=127.0.0.2"));
	EXPECT_EQ(server.requests(), 1);
	EXPECT_EQ(quiet.requests(), 3);
}

TEST_F(NtpWorker, FilesWithoutNtpServers)
{
	const auto o = fast(123);
	EXPECT_EQ(kest_sntp::start_workers(write_options("3:10.0.0.1\n6:10.0.0.2\n").c_str(), o, record_clock), 0);
	EXPECT_EQ(kest_sntp::start_workers((dir + "/missing").c_str(), o, record_clock), 0);
	EXPECT_TRUE(kest_test::log_lines().empty());	// a missing file is not an error

	// /etc/passwd is a file, so using it as a directory fails with ENOTDIR. Unlike a missing file,
	// that is logged, but it still starts no worker.
	EXPECT_EQ(kest_sntp::start_workers("/etc/passwd/dhcp_options", o, record_clock), 0);
	EXPECT_TRUE(kest_test::log_has(std::string("kest_netd: Error opening /etc/passwd/dhcp_options: ") +
				       std::to_string(ENOTDIR) + " " + std::strerror(ENOTDIR)));

	// The tail of an overlong line is not a line of its own.
	std::string longline = "43:" + std::string(251, 'x') + "42:127.0.0.1\n";
	EXPECT_EQ(kest_sntp::start_workers(write_options(longline).c_str(), o, record_clock), 0);
}

// The hook writes values of up to 255 characters as "42:<list>\n": the
// worker sees the whole list, however long the line.
TEST_F(NtpWorker, TheLongestListTheHookWritesArrivesWhole)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest);
	std::string list = "127.0.0.1";
	// From 9 characters, 24 additions of 10 give 249; one more would pass 255. Six blanks fill the
	// rest, and the last four characters become " a.b", so a list cut short by even one character
	// no longer matches the logged line.
	while (list.size() + 10 <= 255)
		list += " 10.0.0.12";
	list += std::string(255 - list.size(), ' ');
	list.replace(list.size() - 4, 4, " a.b");
	ASSERT_EQ(list.size(), 255u);
	EXPECT_EQ(kest_sntp::start_workers(write_options("1:x\n42:" + list + "\n3:y\n").c_str(), fast(server.port()),
					   record_clock),
		  1);
	wait_for_lines("kest_netd: setting time", 1);
	EXPECT_TRUE(kest_test::log_has("kest_netd: ntp_servers=" + list)) << kest_test::log_dump();
}

TEST_F(NtpWorker, LastLineWithoutNewlineKeepsItsLastCharacter)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest);
	// Removing the last character without checking that it is a newline would leave "127.0.0.".
	EXPECT_EQ(kest_sntp::start_workers(write_options("42:127.0.0.1").c_str(), fast(server.port()), record_clock), 1);
	wait_for_clock(1);
	wait_for_lines("kest_netd: setting time", 1);
	EXPECT_TRUE(kest_test::log_has("kest_netd: ntp_servers=127.0.0.1"));
}
