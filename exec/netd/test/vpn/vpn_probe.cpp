// Drives the VPN supervisor inside the device sandbox:
//   vpn_probe start | stop...  runs the calls in order, printing
//                              "start_vpn=<result>" / "stop_vpn=<result>",
//                              then waits for a launch still waiting for an
//                              old client to end (like the daemon, which
//                              lives on).
// Logs every level to the terminal (the sandbox captures /dev/tty).

#include "vpn.h"
#include "vpn_internal.h"

#include "kestlog.h"

#include <cstdio>
#include <cstring>

namespace {
kestlog_level_mem_data_t levels;
}

int main(int argc, char **argv)
{
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
	kestlog_level_set_all(&kestlog_level_mem, KESTLOG_LEVEL_EDEBUG);
	if (argc < 2) {
		std::fprintf(stderr, "usage: vpn_probe start|stop...\n");
		return 2;
	}
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "start") == 0) {
			std::printf("start_vpn=%d\n", start_vpn());
		} else if (std::strcmp(argv[i], "stop") == 0) {
			std::printf("stop_vpn=%d\n", stop_vpn());
		} else {
			std::fprintf(stderr, "usage: vpn_probe start|stop...\n");
			return 2;
		}
		std::fflush(stdout);
	}
	kest_vpn::wait_for_launches();
	return 0;
}
