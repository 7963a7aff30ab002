// Drives the SNTP client inside the device sandbox:
//   sntp_probe get HOST     one exchange; prints "time <s>.<us>", sets nothing
//   sntp_probe run          run_sntp() on /tmp/dhcp_options, then waits until
//                           every worker has ended (at most 60 s)
// Logs every level to the terminal (the sandbox captures /dev/tty).

#include "sntp.h"

#include "kestlog.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

kestlog_level_mem_data_t levels;

int threads()
{
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return -1;
	int n = 0;
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
	kestlog_level_set_all(&kestlog_level_mem, KESTLOG_LEVEL_EDEBUG);

	if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
		timeval tv{};
		if (sntp_get_time(argv[2], &tv) != 0)
			return 1;
		std::printf("time %ld.%06ld\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "run") == 0) {
		run_sntp();
		for (int i = 0; i < 600 && threads() > 1; ++i)
			usleep(100000);
		return threads() == 1 ? 0 : 1;
	}
	std::fprintf(stderr, "usage: sntp_probe get HOST | run\n");
	return 2;
}
