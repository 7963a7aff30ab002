// Test double of the logging client: keeps every line in memory so tests can
// assert on what a unit logged. Link the object library kest_log_capture into
// a test instead of relying on the logger device. Thread-safe.
#ifndef KEST_TEST_LOG_CAPTURE_H
#define KEST_TEST_LOG_CAPTURE_H

#include "kestlog.h"

#include <string>
#include <vector>

namespace kest_test {

struct log_line {
	kestlog_category_t category;
	kestlog_level_t level;
	std::string text;
};

// Every line logged since the last clear.
std::vector<log_line> log_lines();
void log_clear();
// Lines at or below this level are "active" (default: every level).
void log_set_level(kestlog_level_t level);
// How often a call site asked whether a level was active.
int log_level_checks();
// True if some line equals text exactly.
bool log_has(const std::string &text);
// Lines with the given text prefix, in order.
std::vector<std::string> log_starting_with(const std::string &prefix);

} // namespace kest_test

#endif
