/*
 * Stands in for the logger at link time and keeps the formatted messages in memory for tests to
 * search. The wrapper at the end formats each message and appends it to one shared list; the query
 * functions copy, count or print that list under the same lock. A reset sets the network level and
 * empties the list, and its first call also installs the process's own level table, so it has to
 * run before the code under test logs.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace netmon_test {
namespace {

std::mutex capture_lock;
std::vector<log_line> lines;
kestlog_level_mem_data_t level_data;

} // namespace

void log_capture_reset(kestlog_level_t network_level)
{
	// The table is written only when it changes: threads of the code under
	// test (timer service, monitor thread) read it without a lock.
	static bool initialised = [] {
		kestlog_level_mem_init_private(&kestlog_level_mem, &level_data);
		kestlog_level_set_all(&kestlog_level_mem, KESTLOG_LEVEL_ERROR);
		return true;
	}();
	(void)initialised;
	if (kestlog_level_get_raw(&kestlog_level_mem, LCE_NETWORK) != network_level)
		kestlog_level_set(&kestlog_level_mem, LCE_NETWORK, network_level);
	std::lock_guard<std::mutex> hold(capture_lock);
	lines.clear();
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<log_line> captured_logs()
{
	std::lock_guard<std::mutex> hold(capture_lock);
	return lines;
}

int count_logged(const std::string &needle, kestlog_level_t level)
{
	std::lock_guard<std::mutex> hold(capture_lock);
	int n = 0;
	for (const auto &l : lines)
		if (l.level == level && l.text.find(needle) != std::string::npos)
			++n;
	return n;
}

std::string dump_logs()
{
	std::lock_guard<std::mutex> hold(capture_lock);
	std::string out;
	for (const auto &l : lines)
		out += std::to_string(l.level) + ": " + l.text + "\n";
	return out;
}

} // namespace netmon_test

// Declared apart from its definition because GCC does not accept a trailing attribute on a
// definition. The numbers 4 and 5 are the positions of the format and of its first argument.
extern "C" void __wrap_kestlog_message(kestlog_category_t category, kestlog_level_t level, uint8_t flags,
				       const char *format, ...) KESTLOG_PRINTF(4, 5);

extern "C" void __wrap_kestlog_message(kestlog_category_t /*category*/, kestlog_level_t level, uint8_t /*flags*/,
				       const char *format, ...)
{
	char buf[KESTLOG_MESSAGE_BUF_SIZE];
	va_list ap;
	va_start(ap, format);
	// Formatting happens before the lock is taken. Text longer than the buffer is cut, so a needle
	// near the end of a very long message may not be found.
	vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	std::lock_guard<std::mutex> hold(netmon_test::capture_lock);
	netmon_test::lines.push_back({level, buf});
}
