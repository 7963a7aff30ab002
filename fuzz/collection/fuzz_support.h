// Shared set-up for the support-library fuzz targets: every log level on
// (so the formatting of hostile texts is exercised too) and every line sent
// to /dev/null instead of the machine's terminal or console.
#ifndef KEST_FUZZ_SUPPORT_H
#define KEST_FUZZ_SUPPORT_H

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestlog.h"

inline void fuzz_quiet_logging()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	static kestlog_level_mem_data_t data;
	data.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
	data.category_layout_id = kestlog_category_layout_id;
	for (int &level : data.map)
		level = KESTLOG_LEVEL_EDEBUG;
	kestlog_level_mem_init_private(&kestlog_level_mem, &data);
	kestlog_device_kestlog.path = "/nonexistent/kest/logger";
	int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	for (kestlog_device_t *d : {&kestlog_device_tty, &kestlog_device_console}) {
		d->fd = null_fd;
		d->fd_valid = true;
	}
}

// Splits fuzz input: a few leading control bytes, then the text.
struct FuzzInput {
	FuzzInput(const uint8_t *data, size_t size) : p(data), n(size) {}
	uint8_t byte()
	{
		if (n == 0)
			return 0;
		--n;
		return *p++;
	}
	// The rest as a terminated text (cut at an embedded zero by the callee).
	std::string rest() { return std::string(reinterpret_cast<const char *>(p), n); }
	const uint8_t *p;
	size_t n;
};

#endif
