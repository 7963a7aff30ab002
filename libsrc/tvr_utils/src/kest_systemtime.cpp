// Monotonic clocks. All arithmetic on the 32-bit clock is modulo 2^32 on
// purpose: the stamps wrap, and only signed differences are meaningful.
#include "kest_systemtime.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kestlog.h"

#define TIME_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSTEMTIME, (level), 0, __VA_ARGS__)

namespace {

// Milliseconds of a monotonic reading: ticks are whole seconds plus the
// millisecond part of the microseconds, never rounded up (a timeout must not
// fire early).
constexpr uint32_t kMsPerS = 1000;
constexpr uint32_t kUsPerMs = 1000;

// 1/16 s is 62.5 ms: whole ticks are counted as d * 2 / 125 and the stamp
// advances by n * 125 / 2 rounded down. Callers that poll once per tick thus
// see a tick every 62 ms (about 0.8 % fast); the counter is for coarse
// intervals (key repeat, blinking), where that is what the boards always did.
kest_tim16hz_t g_tim16hz{};

}  // namespace

extern "C" {

int kest_monotonic_gettimeofday(struct timeval *tv)
{
	if (tv == nullptr)
		return -1;
	struct timespec ts {};
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
		int err = errno;
		TIME_LOG(KESTLOG_LEVEL_ERROR, "Error while calling clock_gettime(): %s", strerror(err));
		*tv = timeval{};
		return -1;
	}
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
	return 0;
}

uint32_t kest_monotonic_ms32_from_timeval(const struct timeval *tv)
{
	// Every step in uint32_t: the product wraps exactly like the stamp does.
	uint32_t ms = static_cast<uint32_t>(tv->tv_sec) * kMsPerS +
		      static_cast<uint32_t>(tv->tv_usec) / kUsPerMs;
	return ms - KEST_MONOTONIC_MS_OFFSET;
}

uint64_t kest_monotonic_ms64_from_timeval(const struct timeval *tv)
{
	// time_t is 32 bits on the boards: widen before multiplying.
	return static_cast<uint64_t>(tv->tv_sec) * kMsPerS +
	       static_cast<uint64_t>(tv->tv_usec) / kUsPerMs;
}

uint32_t get_monotonic_systemtime_in_ms(void)
{
	struct timeval tv {};
	if (kest_monotonic_gettimeofday(&tv) != 0) {
		TIME_LOG(KESTLOG_LEVEL_ERROR, "%s: Systemzeit konnte nicht gelesen werden!", __func__);
		return 0;
	}
	return kest_monotonic_ms32_from_timeval(&tv);
}

uint64_t get_monotonic_systemtime_in_ms64(void)
{
	struct timeval tv {};
	if (kest_monotonic_gettimeofday(&tv) != 0) {
		TIME_LOG(KESTLOG_LEVEL_ERROR, "%s: Systemzeit konnte nicht gelesen werden!", __func__);
		return 0;
	}
	return kest_monotonic_ms64_from_timeval(&tv);
}

uint32_t get_monotonic_systemtime_in_s(void)
{
	struct timeval tv {};
	if (kest_monotonic_gettimeofday(&tv) != 0) {
		TIME_LOG(KESTLOG_LEVEL_ERROR, "%s: Uptime konnte nicht gelesen werden!", __func__);
		return 0;
	}
	return static_cast<uint32_t>(tv.tv_sec);
}

int chk_timeout_monotonic_in_ms(uint32_t startzeit, uint32_t timeout)
{
	uint32_t left = startzeit + timeout - get_monotonic_systemtime_in_ms();
	return static_cast<int32_t>(left) < 0 ? 1 : 0;
}

uint32_t get_diff_monotonic_in_ms(uint32_t start_zeitpunkt, uint32_t end_zeitpunkt)
{
	if (static_cast<int32_t>(start_zeitpunkt - end_zeitpunkt) < 0)
		return end_zeitpunkt - start_zeitpunkt;
	if (start_zeitpunkt == end_zeitpunkt)
		return 0;
	TIME_LOG(KESTLOG_LEVEL_ERROR,
		 "%s: Startzeitpunkt 0x%x liegt zeitlich NACH dem Endzeitpunkt 0x%x --> keine "
		 "Zeitdifferenz berechenbar.",
		 __func__, start_zeitpunkt, end_zeitpunkt);
	return 0;
}

uint16_t kest_tim16hz_step(kest_tim16hz_t *state, uint32_t now)
{
	if (!state->f_next_tick) {
		state->tick_time = now;
		state->f_next_tick = 1;
	}
	uint32_t d = get_diff_monotonic_in_ms(state->tick_time, now);
	// d * 2 in 64 bits: d can exceed 2^31 after a long sleep between calls.
	uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(d) * 2 / 125);
	state->tick_time += static_cast<uint32_t>(static_cast<uint64_t>(n) * 125 / 2);
	state->tick_count = static_cast<uint16_t>(state->tick_count + n);
	return state->tick_count;
}

uint16_t get_tim16hz_monotonic(void)
{
	return kest_tim16hz_step(&g_tim16hz, get_monotonic_systemtime_in_ms());
}

}  // extern "C"
