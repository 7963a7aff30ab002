/*
 * kest_systemtime: monotonic clocks for timeouts.
 *
 * Every value comes from CLOCK_MONOTONIC, so setting the wall clock (SNTP)
 * never disturbs a timeout. The 32-bit millisecond clock deliberately starts
 * 300000 ms below zero (4294667296 right after boot, 0 five minutes later):
 * every device crosses the wrap early, so code that compares stamps other
 * than through chk_timeout_monotonic_in_ms / get_diff_monotonic_in_ms fails
 * in the lab, not after 49 days in the field.
 *
 * Reentrant, except get_tim16hz_monotonic (unlocked state, one thread).
 * Errors are logged in category LCE_SYSTEMTIME.
 */
#ifndef KEST_SYSTEMTIME_H
#define KEST_SYSTEMTIME_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-bit millisecond clock reads 0 this long after boot. */
#define KEST_MONOTONIC_MS_OFFSET 300000U

/* tv from the monotonic clock (microseconds). 0, or -1 with tv zeroed. */
int kest_monotonic_gettimeofday(struct timeval *tv);

/* Milliseconds since boot minus 300000, 32 bits, wrapping; 0 if the clock
 * cannot be read. Compare stamps only with the two functions below. */
uint32_t get_monotonic_systemtime_in_ms(void);
/* Milliseconds since boot, 64 bits, no offset; 0 if the clock fails. */
uint64_t get_monotonic_systemtime_in_ms64(void);
/* Seconds since boot; 0 if the clock fails. */
uint32_t get_monotonic_systemtime_in_s(void);

/* 1 once timeout ms have passed since the stamp startzeit (signed 32-bit
 * difference, so valid across the wrap for spans below 2^31 ms), else 0. */
int chk_timeout_monotonic_in_ms(uint32_t startzeit, uint32_t timeout);
/* end - start in ms across the wrap; 0 when equal, and 0 with an error line
 * when start lies after end. */
uint32_t get_diff_monotonic_in_ms(uint32_t start_zeitpunkt, uint32_t end_zeitpunkt);

/* 1/16-second ticks since the first call, 16 bits, wrapping. One thread. */
uint16_t get_tim16hz_monotonic(void);

/* ---- building blocks (pure, for callers that bring their own stamps) ---- */

/* The 32-bit and 64-bit millisecond readings for a monotonic time tv. */
uint32_t kest_monotonic_ms32_from_timeval(const struct timeval *tv);
uint64_t kest_monotonic_ms64_from_timeval(const struct timeval *tv);

/* State of a 16 Hz tick counter; zero-initialise it. */
typedef struct kest_tim16hz_s {
	int f_next_tick;	/* set after the first step */
	uint32_t tick_time;	/* 32-bit ms stamp of the last whole tick */
	uint16_t tick_count;	/* whole ticks, wrapping */
} kest_tim16hz_t;

/* Advances state to the 32-bit ms stamp now and returns its tick count. */
uint16_t kest_tim16hz_step(kest_tim16hz_t *state, uint32_t now);

#ifdef __cplusplus
}
#endif

#endif /* KEST_SYSTEMTIME_H */
