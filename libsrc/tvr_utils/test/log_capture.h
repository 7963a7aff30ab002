// Test helper: turns every log level on in a private level table and points
// the client's terminal fallback at a temporary file, so tests can assert on
// the exact lines a function logs without touching the real /dev/tty.
#ifndef KEST_TEST_LOG_CAPTURE_H
#define KEST_TEST_LOG_CAPTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kestlog.h"

// Every test binary that includes this header sends log lines that no
// LogCapture is listening for to /dev/null: with no logger device the client
// would otherwise fall back to the machine's real terminal or console.
struct LogQuietFallback {
	LogQuietFallback()
	{
		kestlog_device_kestlog.path = "/nonexistent/kest/logger";
		null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		for (kestlog_device_t *d : {&kestlog_device_tty, &kestlog_device_console}) {
			d->fd = null_fd;
			d->fd_valid = true;
		}
	}
	int null_fd = -1;
};
inline LogQuietFallback log_quiet_fallback;

class LogCapture {
public:
	LogCapture()
	{
		static kestlog_level_mem_data_t data;
		data.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
		data.category_layout_id = kestlog_category_layout_id;
		for (int &level : data.map)
			level = KESTLOG_LEVEL_EDEBUG;
		kestlog_level_mem_init_private(&kestlog_level_mem, &data);
		file_ = tmpfile();
		kestlog_device_tty.fd = fileno(file_);
		kestlog_device_tty.fd_valid = true;
	}
	~LogCapture()
	{
		kestlog_device_tty.fd = log_quiet_fallback.null_fd;
		fclose(file_);
	}
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	// Everything logged since construction or the last clear().
	std::string text() const
	{
		std::string out;
		char buf[4096];
		off_t pos = 0;
		ssize_t n;
		while ((n = pread(fileno(file_), buf, sizeof(buf), pos)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			pos += n;
		}
		return out;
	}
	bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
	void clear()
	{
		if (ftruncate(fileno(file_), 0) == 0)
			lseek(fileno(file_), 0, SEEK_SET);
	}

private:
	FILE *file_ = nullptr;
};

#endif
