/*
 * The sandbox's seam in front of the system clock, preloaded into the
 * phone's programs (LD_PRELOAD). It records every clock setting instead of
 * making it, and can give the programs a clock of their own.
 *
 *   KEST_CLOCK_LOG=FILE     settimeofday/clock_settime(CLOCK_REALTIME) append
 *                           "set <requested s.us> real <real s.us>" and
 *                           succeed; without it they fail with EPERM.
 *   KEST_CLOCK_OFFSET=FILE  optional virtual wall clock shared by every
 *                           process that has the seam: FILE holds an offset
 *                           in microseconds added to the real time by time(),
 *                           gettimeofday() and clock_gettime(CLOCK_REALTIME);
 *                           a clock setting rewrites it. A phone "just after
 *                           boot" is an offset that puts it near 1970.
 *
 * The real clock is never changed: the seam does not call through, and the
 * sandbox tests also drop CAP_SYS_TIME from the programs' bounding set.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long real_us(void)
{
	struct timespec ts;
	syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
	return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static long long offset_us(void)
{
	const char *path = getenv("KEST_CLOCK_OFFSET");
	char buf[32] = "";
	if (!path)
		return 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	return strtoll(buf, NULL, 10);
}

static int record(long long requested_us)
{
	const char *log = getenv("KEST_CLOCK_LOG");
	if (!log) {
		errno = EPERM;
		return -1;
	}
	long long now = real_us();
	char line[128];
	int len = snprintf(line, sizeof(line), "set %lld.%06lld real %lld.%06lld\n", requested_us / 1000000,
			   requested_us % 1000000, now / 1000000, now % 1000000);
	int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, line, (size_t)len) != len) {
		if (fd >= 0)
			close(fd);
		errno = EIO;
		return -1;
	}
	close(fd);
	const char *off = getenv("KEST_CLOCK_OFFSET");
	if (off) {
		char tmp[4096];
		snprintf(tmp, sizeof(tmp), "%s.new", off);
		fd = open(tmp, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
		if (fd >= 0) {
			len = snprintf(line, sizeof(line), "%lld\n", requested_us - now);
			if (write(fd, line, (size_t)len) == len)
				rename(tmp, off);
			close(fd);
		}
	}
	return 0;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
	(void)tz;
	return record((long long)tv->tv_sec * 1000000LL + tv->tv_usec);
}

int clock_settime(clockid_t clk, const struct timespec *ts)
{
	if (clk != CLOCK_REALTIME) {
		errno = EINVAL;
		return -1;
	}
	return record((long long)ts->tv_sec * 1000000LL + ts->tv_nsec / 1000);
}

int gettimeofday(struct timeval *tv, void *tz)
{
	(void)tz;
	long long t = real_us() + offset_us();
	tv->tv_sec = (time_t)(t / 1000000);
	tv->tv_usec = (suseconds_t)(t % 1000000);
	return 0;
}

time_t time(time_t *out)
{
	time_t t = (time_t)((real_us() + offset_us()) / 1000000);
	if (out)
		*out = t;
	return t;
}

int clock_gettime(clockid_t clk, struct timespec *ts)
{
	if (syscall(SYS_clock_gettime, clk, ts) != 0)
		return -1;
	if (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE) {
		long long t = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + offset_us() * 1000LL;
		ts->tv_sec = (time_t)(t / 1000000000LL);
		ts->tv_nsec = (long)(t % 1000000000LL);
	}
	return 0;
}
