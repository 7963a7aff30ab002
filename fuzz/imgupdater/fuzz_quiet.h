// Shared by the fuzz targets: the logger's fallback would write the
// machine's terminal; send it to /dev/null instead.
#pragma once
#include <fcntl.h>

#include "kestlog.h"

static inline void fuzz_quiet_log(void)
{
	int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	kestlog_device_tty.fd = fd;
	kestlog_device_tty.fd_valid = true;
	kestlog_device_console.fd = fd;
	kestlog_device_console.fd_valid = true;
}
