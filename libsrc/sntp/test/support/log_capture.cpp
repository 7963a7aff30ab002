/*
 * Takes the place of the logging client: each message is formatted and appended to a list in
 * memory that the query functions read. One mutex guards the list, the active level and the check
 * counter, so threads may log while a test looks on. The active level only decides what
 * kestlog_level_is_active() returns; kestlog_message() stores its line regardless.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex mu;
std::vector<kest_test::log_line> lines;
kestlog_level_t active_level = KESTLOG_LEVEL_EDEBUG;
int checks = 0;
} // namespace

extern "C" {

kestlog_level_mem_t kestlog_level_mem;

bool kestlog_level_is_active(kestlog_level_mem_t *, kestlog_category_t, kestlog_level_t requested_level)
{
	std::lock_guard<std::mutex> lock(mu);
	++checks;
	return requested_level <= active_level;
}

void kestlog_message(kestlog_category_t category, kestlog_level_t level, uint8_t, const char *format, ...)
{
	char buf[KESTLOG_MESSAGE_TEXT_MAX + 1];
	va_list ap;
	va_start(ap, format);
	std::vsnprintf(buf, sizeof(buf), format, ap);
	va_end(ap);
	std::lock_guard<std::mutex> lock(mu);
	lines.push_back({category, level, buf});
}

} // extern "C"

namespace kest_test {

std::vector<log_line> log_lines()
{
	std::lock_guard<std::mutex> lock(mu);
	return lines;
}

void log_clear()
{
	std::lock_guard<std::mutex> lock(mu);
	lines.clear();
	checks = 0;
}

void log_set_level(kestlog_level_t level)
{
	std::lock_guard<std::mutex> lock(mu);
	active_level = level;
}

int log_level_checks()
{
	std::lock_guard<std::mutex> lock(mu);
	return checks;
}

bool log_has(const std::string &text)
{
	// log_lines() returns a copy, so the scan runs without the lock and later messages cannot
	// disturb it.
	for (const auto &l : log_lines())
		if (l.text == text)
			return true;
	return false;
}

std::vector<std::string> log_starting_with(const std::string &prefix)
{
	std::vector<std::string> out;
	for (const auto &l : log_lines())
		if (l.text.compare(0, prefix.size(), prefix) == 0)
			out.push_back(l.text);
	return out;
}

} // namespace kest_test
