#include "kest_systemtime.h"

#include <gtest/gtest.h>

#include <ctime>

#include "kest_log_capture.h"

namespace {

timeval at(long long sec, long long usec)
{
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(sec);
	tv.tv_usec = static_cast<suseconds_t>(usec);
	return tv;
}

TEST(MonotonicClock, ThirtyTwoBitClockCrossesZeroFiveMinutesAfterBoot)
{
	struct Case {
		long long sec, usec;
		uint32_t ms;
	} const cases[] = {
		{0, 0, 4294667296U},		// right after boot
		{299, 999000, 4294967295U},
		{299, 999999, 4294967295U},	// microseconds are cut, never rounded up
		{300, 0, 0U},
		{300, 1500, 1U},
		{4295267, 296000, 0U},		// 2^32 ms later the stamp wraps again
	};
	for (const Case &c : cases) {
		timeval tv = at(c.sec, c.usec);
		EXPECT_EQ(kest_monotonic_ms32_from_timeval(&tv), c.ms) << c.sec << "." << c.usec;
	}
}

TEST(MonotonicClock, SixtyFourBitClockDoesNotWrapWith32BitTime)
{
	timeval thirty_days = at(30LL * 24 * 3600, 250000);
	EXPECT_EQ(kest_monotonic_ms64_from_timeval(&thirty_days), 2592000250ULL);
	timeval sixty_days = at(60LL * 24 * 3600, 0);
	EXPECT_EQ(kest_monotonic_ms64_from_timeval(&sixty_days), 5184000000ULL);
}

TEST(MonotonicClock, LiveReadingsAgree)
{
	timeval tv{};
	ASSERT_EQ(kest_monotonic_gettimeofday(&tv), 0);
	EXPECT_GE(tv.tv_usec, 0);
	EXPECT_LT(tv.tv_usec, 1000000);
	EXPECT_EQ(kest_monotonic_gettimeofday(nullptr), -1);

	uint64_t ms64 = get_monotonic_systemtime_in_ms64();
	uint32_t ms32 = get_monotonic_systemtime_in_ms();
	uint32_t s = get_monotonic_systemtime_in_s();
	// The 32-bit clock is the 64-bit one minus the offset, modulo 2^32.
	uint32_t expected32 = static_cast<uint32_t>(ms64 - KEST_MONOTONIC_MS_OFFSET);
	EXPECT_LE(ms32 - expected32, 1000U);
	EXPECT_LE(static_cast<uint64_t>(s) * 1000, ms64 + 1000);
	EXPECT_GE(static_cast<uint64_t>(s) * 1000 + 2000, ms64);
}

TEST(MonotonicClock, DiffAcrossTheWrap)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	EXPECT_EQ(get_diff_monotonic_in_ms(4294967290U, 10U), 16U);
	EXPECT_EQ(get_diff_monotonic_in_ms(4294667296U, 0U), 300000U);
	EXPECT_EQ(get_diff_monotonic_in_ms(100U, 350U), 250U);
	EXPECT_EQ(get_diff_monotonic_in_ms(7U, 7U), 0U);
	EXPECT_EQ(log.text(), "");

	EXPECT_EQ(get_diff_monotonic_in_ms(10U, 5U), 0U);
	EXPECT_TRUE(log.contains("get_diff_monotonic_in_ms: Startzeitpunkt 0xa liegt zeitlich NACH dem "
				 "Endzeitpunkt 0x5 --> keine Zeitdifferenz berechenbar."))
		<< log.text();
	log.clear();
	// Start just after the wrap, end just before it: start is later.
	EXPECT_EQ(get_diff_monotonic_in_ms(3U, 4294967293U), 0U);
	EXPECT_TRUE(log.contains("Startzeitpunkt 0x3 liegt zeitlich NACH dem Endzeitpunkt 0xfffffffd"));
}

TEST(MonotonicClock, TimeoutUsesSignedDifference)
{
	uint32_t now = get_monotonic_systemtime_in_ms();
	EXPECT_EQ(chk_timeout_monotonic_in_ms(now - 100, 50), 1);
	EXPECT_EQ(chk_timeout_monotonic_in_ms(now, 50), 0);
	EXPECT_EQ(chk_timeout_monotonic_in_ms(now + 1000, 0), 0);	// a start in the future
	// A stamp taken long ago, on the other side of the wrap.
	EXPECT_EQ(chk_timeout_monotonic_in_ms(now - 0x7fff0000U, 1000), 1);
}

TEST(Tick16Hz, CountsSixteenTicksPerSecondAcrossTheWrap)
{
	kest_tim16hz_t st{};
	uint32_t t0 = 4294967000U;	// 296 ms before the wrap
	EXPECT_EQ(kest_tim16hz_step(&st, t0), 0);
	EXPECT_EQ(kest_tim16hz_step(&st, t0 + 62), 0);	// 62 ms: not yet a tick
	EXPECT_EQ(kest_tim16hz_step(&st, t0 + 63), 1);
	EXPECT_EQ(kest_tim16hz_step(&st, t0 + 1000), 16);
	EXPECT_EQ(kest_tim16hz_step(&st, t0 + 2000), 32);	// past the wrap
	// The stamp moves by whole milliseconds: the 15 ticks of the second
	// step were 937.5 ms, stored as 937.
	EXPECT_EQ(st.tick_time - t0, 1999U);
}

TEST(Tick16Hz, CountWrapsAtSixteenBits)
{
	kest_tim16hz_t st{};
	kest_tim16hz_step(&st, 0);
	// 65536 ticks are 4096 s.
	EXPECT_EQ(kest_tim16hz_step(&st, 4096000U - 1), 65535);
	EXPECT_EQ(kest_tim16hz_step(&st, 4096000U), 0);
	EXPECT_EQ(kest_tim16hz_step(&st, 4096000U + 125), 2);
}

TEST(Tick16Hz, LiveCounterAdvancesWithTheClock)
{
	uint16_t first = get_tim16hz_monotonic();
	timespec pause{0, 130 * 1000 * 1000};
	nanosleep(&pause, nullptr);
	uint16_t later = get_tim16hz_monotonic();
	EXPECT_GE(static_cast<uint16_t>(later - first), 2);
	EXPECT_LE(static_cast<uint16_t>(later - first), 40);	// generous for a loaded machine
}

}  // namespace
