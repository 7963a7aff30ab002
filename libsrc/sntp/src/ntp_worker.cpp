// The daemon's side of time synchronisation: one worker thread per NTP
// server line of the DHCP results, each setting the clock from the first
// server that answers.

#include "sntp.h"
#include "sntp_internal.h"

#include "kestlog.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define NTP_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, (level), 0, __VA_ARGS__)

namespace kest_sntp {

namespace {

constexpr const char *kDhcpOptions = "/tmp/dhcp_options";
constexpr int kNtpServersOption = 42;

struct worker_args {
	char *list;
	options opt;
	clock_setter_fn set_clock;
};

int set_system_clock(const timeval *tv)
{
	return settimeofday(tv, nullptr);
}

void *ntp_thread(void *arg)
{
	auto *w = static_cast<worker_args *>(arg);
	NTP_LOG(KESTLOG_LEVEL_INFO, "kest_netd: ntp_servers=%s", w->list);
	if (sync_from_list(w->list, w->opt, w->set_clock) != 0)
		NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: no ntp servers could be reached");
	std::free(w->list);
	delete w;
	return nullptr;
}

bool start_worker(char *list, const options &opt, clock_setter_fn set_clock)
{
	auto *w = new (std::nothrow) worker_args{list, opt, set_clock};
	pthread_attr_t attr;
	bool started = false;
	// Detached: nobody waits for a worker, and each releases its own
	// resources when it ends.
	if (w && pthread_attr_init(&attr) == 0) {
		pthread_t thread;
		if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0)
			started = pthread_create(&thread, &attr, ntp_thread, w) == 0;
		pthread_attr_destroy(&attr);
	}
	if (!started) {
		NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Unable to create thread.");
		std::free(list);
		delete w;
	}
	return started;
}

} // namespace

char *ntp_list_of(const char *line, bool *oom)
{
	*oom = false;
	char *end = nullptr;
	errno = 0;
	long option = std::strtol(line, &end, 10);
	if (end == line || errno || option != kNtpServersOption)
		return nullptr;
	const char *colon = std::strchr(end, ':');
	if (!colon)
		return nullptr;
	char *list = strdup(colon + 1);
	if (!list) {
		*oom = true;
		return nullptr;
	}
	const std::size_t len = std::strlen(list);
	if (len && list[len - 1] == '\n')
		list[len - 1] = '\0';
	return list;
}

int sync_from_list(const char *list, const options &opt, clock_setter_fn set_clock)
{
	char *copy = strdup(list);
	if (!copy) {
		NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Out of memory.");
		return -1;
	}
	int ret = -1;
	char *save = nullptr;
	for (char *server = strtok_r(copy, " ", &save); server; server = strtok_r(nullptr, " ", &save)) {
		NTP_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: try server=%s", server);
		timeval tv{};
		if (get_time(server, &tv, opt) == 0) {
			NTP_LOG(KESTLOG_LEVEL_INFO, "kest_netd: setting time");
			if (set_clock(&tv) != 0) {
				int err = errno;
				NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error setting time: %d %s", err, std::strerror(err));
			}
			ret = 0;
			break;
		}
	}
	std::free(copy);
	return ret;
}

int start_workers(const char *path, const options &opt, clock_setter_fn set_clock)
{
	FILE *f = std::fopen(path, "re");
	if (!f) {
		int err = errno;
		if (err != ENOENT)
			NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error opening %s: %d %s", path, err, std::strerror(err));
		return 0;
	}
	// Whole lines: the hook accepts values of up to 255 characters, so an
	// NTP line can be longer than a fixed piece, and a list cut at a piece
	// boundary ends in a fragment of a name or address ("10.0.0.12" read
	// as "10.0.0.1"), which would be asked for the time.
	int started = 0;
	char *line = nullptr;
	std::size_t cap = 0;
	while (getline(&line, &cap, f) > 0) {
		bool oom = false;
		char *list = ntp_list_of(line, &oom);
		if (oom)
			NTP_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Out of memory.");
		if (list && start_worker(list, opt, set_clock))
			++started;
	}
	std::free(line);
	std::fclose(f);
	return started;
}

} // namespace kest_sntp

extern "C" void run_sntp(void)
{
	kest_sntp::start_workers(kest_sntp::kDhcpOptions, kest_sntp::default_options(),
				 kest_sntp::set_system_clock);
}
