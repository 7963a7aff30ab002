// System helpers shared by every unit of the updater.
#include "upd_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "kest_systemtime.h"
#include "kest_threads.h"
#include "kestlog.h"

#include "upd_log.h"

namespace {

// Wraps device open and ioctl for the rest of the updater and prints its progress.
// open_flash_partition goes through kest_ioctl, which hands back ioctl's errno intact for the
// caller's message. report_progress stays silent until set_progress_output switches it on, and
// compares against lastReport to avoid repeated lines.
int progress;
int lastReport = -1;

} // namespace

int open_flash_partition(const char *partname, struct mtd_info_user *info)
{
	int fd = open(partname, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		UPD_LOG(ERROR, "%s: error opening device %s: %s", __func__, partname, strerror(errno));
		return -1;
	}
	if (kest_ioctl(fd, MEMGETINFO, info, __func__) != 0) {
		// Logged before close, which could replace the errno of the failed request.
		UPD_LOG(ERROR, "%s: error getting mtd info: %s", __func__, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

int kest_ioctl(int fd, unsigned long request, void *pp, const char *pAufrufer)
{
	if (!kestlog_level_is_active(&kestlog_level_mem, LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG))
		return ioctl(fd, request, pp);

	struct timeval before, after;
	kest_monotonic_gettimeofday(&before);
	int result = ioctl(fd, request, pp);
	int saved_errno = errno;
	kest_monotonic_gettimeofday(&after);

	// Microseconds, also across a second boundary: 10.990000 to 11.015000 gives 1000000 + (15000 -
	// 990000) = 25000, above the limit and logged as 25.
	long long us;
	if (after.tv_sec == before.tv_sec)
		us = after.tv_usec - before.tv_usec;
	else
		us = (static_cast<long long>(after.tv_sec) - before.tv_sec) * 1000000LL + (after.tv_usec - before.tv_usec);
	if (us > 20000) {
		pid_t tid = gettid();
		const char *name = kest_ThreadGetName(tid);
		KESTLOG_GUARDED(LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG, 0, "%s fd=%d ioctl(%d,%s) t=%dmS in %s!", "kest_ioctl", fd,
				static_cast<int>(tid), name, static_cast<int>(us / 1000), pAufrufer);
	}
	errno = saved_errno;
	return result;
}

void set_progress_output(int on)
{
	progress = on ? 1 : 0;
}

void report_progress(long long num, long long total)
{
	if (!progress || total <= 0)
		return;
	// Multiplying first keeps the fraction: 1 of 3 gives 100 / 3 = 33, not 0.
	int percent = int(num * 100 / total);
	if (percent == lastReport)
		return;
	printf("%d\n", percent);
	fflush(stdout);
	lastReport = percent;
}
