// The main loop's decisions: timeouts per phase, what a quiet period does,
// the clock-validity phase (tested on the decision functions: no clock is
// ever set), and the link callback's bookkeeping.
#include <gtest/gtest.h>

#include "netd_fakes.h"
#include "netd_main.h"
#include "netd_tvr.h"

using namespace netd_test;

namespace {

// One second either side of 946684800, which is 2000-01-01 00:00:00 UTC.
constexpr time_t kBefore2000 = 946684799;
constexpr time_t kAfter2000 = 946684801;

// The flags are listed as time_valid, initial_dump, route_changed, config_changed. initial_dump 0
// means the start-up phase is still running. The timeouts are in milliseconds as poll() takes
// them, and -1 waits without limit.
TEST(Loop, TimeoutPerPhase)
{
	const struct {
		netd_loop_flags f;
		time_t now;
		int timeout;
	} cases[] = {
		{{0, 0, 0, 0}, kBefore2000, 1000},	// waiting for the clock wins over everything
		{{0, 1, 1, 1}, kBefore2000, 1000},
		{{0, 0, 0, 0}, kAfter2000, 100},	// clock fine but not yet marked valid
		{{1, 0, 1, 1}, kBefore2000, 100},	// valid stays valid; start-up dump
		{{1, 1, 1, 0}, kAfter2000, 10},
		{{1, 1, 0, 1}, kAfter2000, 10},
		{{1, 1, 0, 0}, kAfter2000, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(netd_poll_timeout(&c.f, c.now), c.timeout)
			<< c.f.time_valid << c.f.initial_dump << c.f.route_changed << c.f.config_changed;
}

// Each row has one flag fewer in the way than the one before, so the table spells out the
// priority: start-up, gateways, settings, nothing.
TEST(Loop, QuietPeriodDoesOneThingInOrder)
{
	const struct {
		netd_loop_flags f;
		enum netd_quiet_action a;
	} cases[] = {
		{{1, 0, 1, 1}, NETD_QUIET_INITIAL_SETUP},
		{{1, 1, 1, 1}, NETD_QUIET_GATEWAYS},	// gateways first, settings at the next period
		{{1, 1, 0, 1}, NETD_QUIET_RELOAD},
		{{1, 1, 0, 0}, NETD_QUIET_NOTHING},
	};
	for (const auto &c : cases)
		EXPECT_EQ(netd_quiet_action(&c.f), c.a);
}

TEST(Loop, ClockBecomesValidOnceAfter2000)
{
	const netd_loop_flags invalid{0, 1, 0, 0};
	const netd_loop_flags valid{1, 1, 0, 0};
	EXPECT_FALSE(netd_clock_becomes_valid(&invalid, kBefore2000));
	// The comparison is strict: a clock standing exactly at the limit is not valid yet.
	EXPECT_FALSE(netd_clock_becomes_valid(&invalid, FIRST_VALID_TIME));
	EXPECT_TRUE(netd_clock_becomes_valid(&invalid, kAfter2000));
	// Reports the transition, not the state, so a clock already marked valid gives false.
	EXPECT_FALSE(netd_clock_becomes_valid(&valid, kAfter2000));
}

TEST(Loop, QuietPeriodMarksClockValidAndStartsVpn)
{
	rec().clear();
	netd_test::log_clear();
	// params is shared by the whole test program; zeroing it leaves the VPN switch as the only
	// setting that is on.
	memset(&params, 0, sizeof params);
	params.useVPN = true;
	const netd_loop_flags f{0, 1, 0, 0};
	netd_set_loop_flags(&f);
	// The clock is still before the limit, so the VPN must not start even though it is switched
	// on.
	netd_on_quiet_period(kBefore2000);
	EXPECT_EQ(rec().vpn_starts, 0);
	netd_on_quiet_period(kAfter2000);
	// A second quiet period with a valid clock must not start the VPN again; the counts of 1 below
	// depend on this call.
	netd_on_quiet_period(kAfter2000 + 5);
	netd_loop_flags now{};
	netd_get_loop_flags(&now);
	EXPECT_EQ(now.time_valid, 1);
	EXPECT_EQ(rec().vpn_starts, 1);
	EXPECT_EQ(netd_test::log_starting_with("kest_netd: time now valid").size(), 1u);
	EXPECT_TRUE(netd_test::log_has("kest_netd: time() = 946684801, FIRST_VALID_TIME = 946684800"));
	// Switched off again so that later tests do not inherit it.
	params.useVPN = false;
}

TEST(Loop, SettingsChangeOnlySetsAFlag)
{
	netd_loop_flags f{1, 1, 0, 0};
	netd_set_loop_flags(&f);
	rec().clear();
	// The settings file only raises a flag, which shortens the next timeout from -1 to 10 so that
	// a quiet period follows soon. The DHCP file below acts at once.
	notify_file_changed("/data/etc/eth.conf");
	netd_get_loop_flags(&f);
	EXPECT_EQ(f.config_changed, 1);
	EXPECT_EQ(netd_poll_timeout(&f, kAfter2000), 10);
	notify_file_changed("/tmp/dhcp_options");
	EXPECT_EQ(rec().sntp_runs, 1);
	// The loop flags outlive the test, so the raised one is taken back.
	f.config_changed = 0;
	netd_set_loop_flags(&f);
}

TEST(Loop, UnknownAndRepeatedLinkReports)
{
	rec().clear();
	netd_test::log_clear();
	// wlan0 is not one of the three managed names: the report is logged, then logged again as
	// unknown.
	if_change("wlan0", 4, 65535, 1);
	EXPECT_TRUE(netd_test::log_has("kest_netd: if_change: dev wlan0 (index 4), up "));
	EXPECT_TRUE(netd_test::log_has("kest_netd: if_change: unknown interface wlan0 (index 4)"));

	// A removal resets the record even if it was never seen.
	if_change("eth.data", -1, 0, -1);
	// Index and state both return to -1, the values for an interface that does not exist.
	EXPECT_EQ(if_states[DATA_IDX].index, -1);
	EXPECT_EQ(if_states[DATA_IDX].state, -1);
	EXPECT_TRUE(netd_test::log_has("kest_netd: if_change: dev eth.data (index -1), up "));
	if_change("eth.data", 8, 40, 1);
	// After a removal the record takes on whatever index the next report brings, here 8.
	EXPECT_EQ(if_states[DATA_IDX].index, 8);
	EXPECT_EQ(if_states[DATA_IDX].vlan_id, 40);
	EXPECT_EQ(if_states[DATA_IDX].state, 1);
}

// Hexadecimal is accepted, so 0x10 gives 16, and an empty line counts as 0. A second number, a
// word or an overflowing value is refused.
TEST(Loop, FactoryTestProperty)
{
	const struct {
		const char *out;
		int rc;
		int value;
	} cases[] = {
		{"1\n", 0, 1}, {"0\r\n", 0, 0}, {"\n", 0, 0}, {"0x10", 0, 16}, {"1 2\n", -1, 0}, {"yes\n", -1, 0},
		{"99999999999999999999\n", -1, 0},
	};
	for (const auto &c : cases) {
		int v = 0;
		EXPECT_EQ(netd_parse_factory_test(c.out, &v), c.rc) << c.out;
		// The value is compared only on success; a refusal is judged by its return code alone.
		if (c.rc == 0) {
			EXPECT_EQ(v, c.value) << c.out;
		}
	}
}

} // namespace
