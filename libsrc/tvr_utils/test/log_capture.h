// Test helper: turns every log level on in a private level table and points
// the client's terminal fallback at a temporary file, so tests can assert on
// the exact lines a function logs without touching the real /dev/tty.
#ifndef KEST_TEST_LOG_CAPTURE_H
#define KEST_TEST_LOG_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kestlog.h"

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
		// No logger device in tests: lines take the terminal fallback.
		kestlog_device_kestlog.path = "/nonexistent/kest/logger";
		file_ = tmpfile();
		kestlog_device_tty.fd = fileno(file_);
		kestlog_device_tty.fd_valid = true;
	}
	~LogCapture()
	{
		kestlog_device_tty.fd_valid = false;
		kestlog_device_tty.fd = -1;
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
