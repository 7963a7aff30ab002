// Test support: captures what the code under test logs, through the real
// logging client.
//
// The process gets a private level table and no logger device; the client's
// terminal fallback is pointed at an in-memory file. Every line therefore
// takes the path it takes on a phone without the logger, from any thread
// and from forked children (they share the file), and is read back either
// as the text a developer would see on the console or parsed into
// (category, level, text) records.
//
// A test binary never writes to the machine's terminal or console: lines
// logged outside a capture land in the same file and are cleared away.
//
// Link the static library kest_log_capture. It also counts the level checks
// the code under test makes (-Wl,--wrap=kestlog_level_is_active), which
// shows that a call site asks before it formats.
#ifndef KEST_LOG_CAPTURE_H
#define KEST_LOG_CAPTURE_H

#include <chrono>
#include <string>
#include <vector>

#include "kestlog.h"

namespace kest_test {

struct log_line {
	kestlog_category_t category;
	kestlog_level_t level;
	std::string text;	// without the client's prefix
};

// Clears the capture; every category at `level`.
void log_reset(kestlog_level_t level = KESTLOG_LEVEL_EDEBUG);
// Clears the capture; every category at error, `category` at `level`.
void log_reset(kestlog_category_t category, kestlog_level_t level);
// Level changes keep what was captured. A table entry is only written when
// it changes: threads of the code under test read the table without a lock.
void log_set_level(kestlog_level_t level);
void log_set_level(kestlog_category_t category, kestlog_level_t level);
// Every level off and the capture cleared.
void log_quiet();
void log_clear();

// The device text since the last clear, client prefixes included.
std::string log_text();
// The same, one record per line.
std::vector<log_line> log_lines();
// Texts of the records, one line each with their level, for failure output.
std::string log_dump();

bool log_has(const std::string &text);					// a record's text equals text
std::vector<std::string> log_starting_with(const std::string &prefix);	// record texts, in order
std::vector<std::string> log_grep(const std::string &piece);		// raw lines containing piece
int log_count(const std::string &piece, kestlog_level_t level);		// records at level containing piece
// Waits up to timeout for a raw line containing piece (other threads, children).
bool log_wait_for(const std::string &piece, std::chrono::milliseconds timeout);
// Level checks made through kestlog_level_is_active since the last clear.
int log_level_checks();

} // namespace kest_test

// Scoped capture: from construction to destruction, with every category at
// `level` (errors only unless told), quiet afterwards.
class LogCapture {
public:
	explicit LogCapture(kestlog_level_t level = KESTLOG_LEVEL_ERROR) { kest_test::log_reset(level); }
	~LogCapture() { kest_test::log_quiet(); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	void level(kestlog_category_t c, kestlog_level_t l) { kest_test::log_set_level(c, l); }
	std::string text() const { return kest_test::log_text(); }
	std::vector<std::string> lines() const;
	std::vector<std::string> grep(const std::string &piece) const { return kest_test::log_grep(piece); }
	size_t count(const std::string &piece) const { return grep(piece).size(); }
	bool contains(const std::string &piece) const { return text().find(piece) != std::string::npos; }
	bool wait_for(const std::string &piece, std::chrono::milliseconds timeout) const
	{
		return kest_test::log_wait_for(piece, timeout);
	}
	void clear() { kest_test::log_clear(); }
};

#endif
