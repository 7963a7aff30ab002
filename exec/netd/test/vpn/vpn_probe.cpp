// Drives the VPN supervisor inside the device sandbox:
//   vpn_probe start | stop     prints "start_vpn=<result>" / "stop_vpn=<result>"
// Logs every level to the terminal (the sandbox captures /dev/tty).

#include "vpn.h"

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
	if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
		std::printf("start_vpn=%d\n", start_vpn());
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "stop") == 0) {
		std::printf("stop_vpn=%d\n", stop_vpn());
		return 0;
	}
	std::fprintf(stderr, "usage: vpn_probe start|stop\n");
	return 2;
}
