// Test support: every kestlog_message() of the code under test is captured
// (the test executables link with --wrap=kestlog_message), with the level
// table private to the process.
#pragma once

#include <string>
#include <vector>

#include "kestlog.h"

namespace netmon_test {

struct log_line {
	kestlog_level_t level;
	std::string text;
};

// Level for LCE_NETWORK (others stay at error). Clears the capture.
void log_capture_reset(kestlog_level_t network_level = KESTLOG_LEVEL_EDEBUG);
std::vector<log_line> captured_logs();
// Lines at `level` containing `needle`.
int count_logged(const std::string &needle, kestlog_level_t level);
// Whole capture, one line each, for failure messages.
std::string dump_logs();

} // namespace netmon_test
