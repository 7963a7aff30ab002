// Whole SNTP exchanges against fake servers on loopback that answer, lie or
// keep quiet. Host only: the servers run on threads, which the user-mode
// emulation of the armhf test run cannot start.

#include "sntp.h"
#include "sntp_internal.h"

#include "fake_ntp_server.h"
#include "kest_log_capture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

using kest_test::fake_ntp_server;
using kest_test::ntp_behaviour;

namespace {

int64_t now_s()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return tv.tv_sec;
}

// Short waits: three unanswered tries end after about 600 ms, where the default timeouts would
// take 15 s.
kest_sntp::options fast(uint16_t port)
{
	kest_sntp::options o = kest_sntp::default_options();
	o.port = port;
	o.reply_timeout_ms = 200;
	o.again_wait_ms = 200;
	return o;
}

int count(const std::string &text)
{
	int n = 0;
	for (const auto &l : kest_test::log_lines())
		n += l.text == text;
	return n;
}

class Sntp : public ::testing::Test {
protected:
	void SetUp() override { kest_test::log_reset(); }
};

} // namespace

TEST_F(Sntp, HonestServerGivesItsTime)
{
	for (const char *addr : {"127.0.0.1", "::1"}) {
		SCOPED_TRACE(addr);
		// Each address family is judged on its own lines; those of the first pass would upset the
		// counts in the second.
		kest_test::log_clear();
		fake_ntp_server server(addr, 0, ntp_behaviour::honest, 3600);
		timeval tv{};
		ASSERT_EQ(kest_sntp::get_time(addr, &tv, fast(server.port())), 0);
		EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(now_s() + 3600), 2.0);
		EXPECT_EQ(server.requests(), 1);
		const auto req = server.received().at(0);
		// 0x1B stands for version 3, mode 3 (client).
		EXPECT_EQ(req[0], 0x1B);
		EXPECT_TRUE(kest_test::log_has("sntp_get_time: get sntp time, try 1/3"));
		EXPECT_TRUE(kest_test::log_has(std::string("hostname ") + addr + " resolved to " + addr));
		const auto offsets = kest_test::log_starting_with("Offset: ");
		ASSERT_EQ(offsets.size(), 1u);
		// Only whole seconds of the request and the answer count, but the arrival keeps its
		// milliseconds. Sent at .400 and answered at once, the offset is (3600000 + 3599600) / 2 =
		// 3599800 ms, shown as 3599. If the second changes on the way to the server, it comes out
		// at 3600.
		EXPECT_TRUE(offsets[0] == "Offset: 3599 seconds" || offsets[0] == "Offset: 3600 seconds") << offsets[0];
		EXPECT_EQ(kest_test::log_starting_with("Our time: ").size(), 1u);
		for (const auto &l : kest_test::log_lines())
			EXPECT_EQ(l.category, LCE_UHR) << l.text;
	}
}

TEST_F(Sntp, LyingAnswersAreIgnored)
{
	const struct {
		ntp_behaviour lie;
		const char *why;
	} cases[] = {
		{ntp_behaviour::short_answer, "too short"},
		{ntp_behaviour::zero_receive, "no server timestamps"},
		{ntp_behaviour::zero_transmit, "no server timestamps"},
		{ntp_behaviour::wrong_originate, "not an answer to our request"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		kest_test::log_clear();
		// The server is a day ahead, so an accepted lie would be far off. None may get as far as
		// an "Offset: " line.
		fake_ntp_server server("127.0.0.1", 0, c.lie, 86400);
		timeval tv{};
		EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, fast(server.port())), -1);
		EXPECT_EQ(server.requests(), 3);
		// A rejected answer does not end a try: the client listens on until the timeout, so each
		// of the three tries logs one ignored answer and one timeout.
		EXPECT_EQ(count("timeout"), 3);
		const auto ignored = kest_test::log_starting_with("sntp_get_time: ignoring answer of ");
		ASSERT_EQ(ignored.size(), 3u);
		EXPECT_NE(ignored[0].find(c.why), std::string::npos) << ignored[0];
		EXPECT_TRUE(kest_test::log_starting_with("Offset: ").empty());
	}
}

TEST_F(Sntp, AReplayedAnswerDoesNotHideTheRealOne)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::forged_then_honest, 0);
	timeval tv{};
	ASSERT_EQ(kest_sntp::get_time("127.0.0.1", &tv, fast(server.port())), 0);
	EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(now_s()), 2.0);
	// One request is enough, because after dropping the forged answer the client goes on listening
	// within the same try.
	EXPECT_EQ(server.requests(), 1);
	EXPECT_EQ(kest_test::log_starting_with("sntp_get_time: ignoring answer of 48 bytes: not an answer").size(), 1u);
}

TEST_F(Sntp, EmptyDatagramEndsTheTryAtOnce)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::empty);
	kest_sntp::options o = fast(server.port());
	// Three full waits would take 6 s and a single one 2 s, so finishing within 1.5 s proves that
	// no try waited for its timeout. Each is still logged as "timeout".
	o.reply_timeout_ms = 2000;
	const auto start = std::chrono::steady_clock::now();
	timeval tv{};
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, o), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
	EXPECT_EQ(server.requests(), 3);
	EXPECT_EQ(count("timeout"), 3);
}

TEST_F(Sntp, NobodyAnswering)
{
	// A silent server, and a port nobody listens on (the port-unreachable
	// error does not reach an unconnected socket: it is a plain timeout).
	fake_ntp_server silent("127.0.0.1", 0, ntp_behaviour::silent);
	timeval tv{};
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, fast(silent.port())), -1);
	EXPECT_EQ(silent.requests(), 3);
	EXPECT_EQ(count("timeout"), 3);
	EXPECT_TRUE(kest_test::log_has("sntp_get_time: get sntp time, try 3/3"));

	uint16_t unused;
	{
		// Binding and closing a server yields a port number that was free a moment ago, with no
		// listener left on it.
		fake_ntp_server gone("127.0.0.1", 0, ntp_behaviour::silent);
		unused = gone.port();
	}
	kest_test::log_clear();
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, fast(unused)), -1);
	EXPECT_EQ(count("timeout"), 3);
}

namespace {

std::atomic<int> resolver_calls{0};
std::atomic<int> again_answers{0};

int flaky_resolver(const char *host, const addrinfo *hints, addrinfo **result)
{
	++resolver_calls;
	if (again_answers > 0) {
		--again_answers;
		return EAI_AGAIN;
	}
	// No service name is passed, so the result carries no port; the exchange has to put in the one
	// from its options.
	return getaddrinfo(host, nullptr, hints, result);
}

} // namespace

TEST_F(Sntp, ATemporaryResolverFailureIsRetried)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest);
	kest_sntp::options o = fast(server.port());
	o.resolve = flaky_resolver;
	again_answers = 1;
	timeval tv{};
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, o), 0);
	// The first call fails and the second resolves. The failed lookup uses up a try but sends
	// nothing, hence one request and a line for try 2/3.
	EXPECT_EQ(resolver_calls, 2);
	EXPECT_EQ(server.requests(), 1);
	EXPECT_TRUE(kest_test::log_has("sntp_get_time: get sntp time, try 2/3"));
}

TEST_F(Sntp, LinesAreOnlyFormattedWhenTheirLevelIsActive)
{
	kest_test::log_set_level(KESTLOG_LEVEL_INFO);
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest);
	timeval tv{};
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, fast(server.port())), 0);
	// Restored before the checks, so later tests get their lines even if one of these fails.
	kest_test::log_set_level(KESTLOG_LEVEL_EDEBUG);
	// The capture stores messages at any level, so an empty list means the callers asked first and
	// skipped the call.
	EXPECT_TRUE(kest_test::log_lines().empty());
	EXPECT_GT(kest_test::log_level_checks(), 0);
}

namespace {
// A wall clock that another worker steps forward by a billion seconds right
// after the request left (the first reading).
std::atomic<int> wall_readings{0};
int stepping_wall_clock(timeval *tv, void *)
{
	gettimeofday(tv, nullptr);
	// fetch_add() returns the old count: 0 on the first reading, which stays true, and more on
	// later ones, which get the extra billion seconds.
	if (wall_readings.fetch_add(1) > 0)
		tv->tv_sec += 1000000000;
	return 0;
}
} // namespace

TEST_F(Sntp, AClockStepDuringTheExchangeDoesNotSkewTheResult)
{
	fake_ntp_server server("127.0.0.1", 0, ntp_behaviour::honest, 3600);
	kest_sntp::options o = fast(server.port());
	o.wall_clock = stepping_wall_clock;
	wall_readings = 0;
	timeval tv{};
	ASSERT_EQ(kest_sntp::get_time("127.0.0.1", &tv, o), 0);
	// Had the arrival been read from the stepped clock, halving the sum would put the result about
	// 500 million seconds off. The time since sending must therefore come from a clock that the
	// step does not touch.
	EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(now_s() + 3600), 2.0);
}
