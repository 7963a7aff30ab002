// Test helper: captures the lines the library logs.
//
// Without the logger device the logging client writes every line to the
// terminal device; the capture points that device at an in-memory file and
// gives the process a private level table, so tests decide which levels are
// active and read back exactly what a developer would see on the console.
// Forked children share the file, so their lines are captured too.
#ifndef KEST_LOG_CAPTURE_H
#define KEST_LOG_CAPTURE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kestlog.h"

class LogCapture {
public:
	LogCapture()
	{
		fd_ = memfd_create("kest_log_capture", MFD_CLOEXEC);
		fcntl(fd_, F_SETFL, O_APPEND);
		kestlog_device_tty.fd = fd_;
		kestlog_device_tty.fd_valid = true;
		memset(&data_, 0, sizeof data_);
		kestlog_level_mem_init_private(&kestlog_level_mem, &data_);
		data_.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	}
	~LogCapture()
	{
		// Later lines (other tests, late threads) go nowhere rather than
		// into a closed descriptor or a dead level table.
		static kestlog_level_mem_data_t quiet;
		memset(&quiet, 0, sizeof quiet);
		kestlog_level_mem_init_private(&kestlog_level_mem, &quiet);
		kestlog_device_tty.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		close(fd_);
	}
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	void level(kestlog_category_t c, kestlog_level_t l) { data_.map[c] = l; }

	std::string text() const
	{
		std::string out;
		char buf[4096];
		off_t off = 0;
		ssize_t n;
		while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			off += n;
		}
		return out;
	}

	std::vector<std::string> lines() const
	{
		std::vector<std::string> v;
		const std::string t = text();
		size_t start = 0;
		while (start < t.size()) {
			size_t nl = t.find('\n', start);
			if (nl == std::string::npos)
				nl = t.size();
			v.push_back(t.substr(start, nl - start));
			start = nl + 1;
		}
		return v;
	}

	// Lines containing piece.
	std::vector<std::string> grep(const std::string &piece) const
	{
		std::vector<std::string> v;
		for (const std::string &l : lines())
			if (l.find(piece) != std::string::npos)
				v.push_back(l);
		return v;
	}
	size_t count(const std::string &piece) const { return grep(piece).size(); }

	// Waits up to timeout for a line containing piece (lines from other
	// threads or a child process).
	bool wait_for(const std::string &piece, std::chrono::milliseconds timeout) const
	{
		const auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end) {
			if (count(piece))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return count(piece) > 0;
	}

	void clear()
	{
		if (ftruncate(fd_, 0) == 0)
			lseek(fd_, 0, SEEK_SET);
	}

private:
	int fd_ = -1;
	kestlog_level_mem_data_t data_;
};

#endif
