/*
 * Points the logging client's terminal output at an in-memory file and reads it back as text, raw
 * lines or parsed records. One process-wide state, built on first use, owns the descriptors and a
 * private level table; the level and reset functions install that table in the client before
 * changing it. Queries read the file afresh from its start, so they see what threads and forked
 * children have appended since the last clear. A linker-wrapped level check counts calls before
 * passing them on, and a clear empties the file and zeroes that count.
 */
#include "kest_log_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

struct capture_state {
	int null_fd = -1;
	int fd = -1;	// the in-memory "terminal"
	kestlog_level_mem_data_t levels{};
};

std::atomic<int> level_checks{0};

capture_state &state()
{
	// Built once even if several threads arrive together, and not freed, so the descriptors and
	// table stay valid for threads that still log while the process exits.
	static capture_state *s = [] {
		auto *c = new capture_state;
		// Never the machine's logger, even where one runs.
		kestlog_device_kestlog.path = "/nonexistent/kest/logger";
		c->null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
		c->fd = memfd_create("kest_log_capture", MFD_CLOEXEC);
		if (c->null_fd < 0 || c->fd < 0)
			abort();
		// Appends from threads and forked children land one after the other.
		fcntl(c->fd, F_SETFL, O_APPEND);
		// Set once, before any thread of the code under test runs, and never
		// changed: workers of an earlier test may still be logging while the
		// next one starts. Lines outside a capture are simply cleared away.
		kestlog_device_tty.fd = c->fd;
		// The flag is set with release order after the descriptor, so a thread that reads it with
		// acquire order also sees the descriptor.
		__atomic_store_n(&kestlog_device_tty.fd_valid, true, __ATOMIC_RELEASE);
		kestlog_device_console.fd = c->null_fd;
		__atomic_store_n(&kestlog_device_console.fd_valid, true, __ATOMIC_RELEASE);
		c->levels.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
		c->levels.category_layout_id = kestlog_category_layout_id;
		return c;
	}();
	return *s;
}

// Quiet from the start of the test program, before any test captures.
[[maybe_unused]] const capture_state &early = state();

void put_level(unsigned category, kestlog_level_t level)
{
	// No bounds check here; callers pass only indexes below KESTLOG_CATEGORY_END.
	int32_t &slot = state().levels.map[category];
	if (__atomic_load_n(&slot, __ATOMIC_RELAXED) != level)
		__atomic_store_n(&slot, static_cast<int32_t>(level), __ATOMIC_RELAXED);
}

void use_private_levels()
{
	capture_state &s = state();
	// The pointer check keeps repeat calls from initialising the handle again while other threads
	// may be reading through it.
	if (kestlog_level_mem.ptr != &s.levels)
		kestlog_level_mem_init_private(&kestlog_level_mem, &s.levels);
}

void set_all(kestlog_level_t level)
{
	use_private_levels();
	for (unsigned c = 0; c < KESTLOG_CATEGORY_END; ++c)
		put_level(c, level);
}

kestlog_level_t level_named(const std::string &name)
{
	for (int l = KESTLOG_LEVEL_NONE; l <= KESTLOG_LEVEL_EDEBUG; ++l)
		if (name == kestlog_level_to_string(static_cast<kestlog_level_t>(l)))
			return static_cast<kestlog_level_t>(l);
	// An unknown name gives the same result as "None"; parse() tells them apart by converting
	// back.
	return KESTLOG_LEVEL_NONE;
}

kestlog_category_t category_named(const std::string &name)
{
	for (int c = 0; c < KESTLOG_CATEGORY_EVENTS_END; ++c)
		if (name == kestlog_category_to_string(static_cast<kestlog_category_t>(c)))
			return static_cast<kestlog_category_t>(c);
	return LCE_OTHER;
}

std::vector<std::string> split_lines(const std::string &t)
{
	std::vector<std::string> v;
	size_t start = 0;
	// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, a final newline adds nothing, and an
	// unfinished last line still counts.
	while (start < t.size()) {
		size_t nl = t.find('\n', start);
		if (nl == std::string::npos)
			nl = t.size();
		v.push_back(t.substr(start, nl - start));
		start = nl + 1;
	}
	return v;
}

// "<local time> [CATEGORY-Level tid] text"; event categories carry no level.
kest_test::log_line parse(const std::string &raw)
{
	// A line without a recognisable prefix comes back whole as the text, with these defaults.
	kest_test::log_line l{LCE_OTHER, KESTLOG_LEVEL_NONE, raw};
	size_t open = raw.find('[');
	// The time falls back to "[secs.usecs] " when the local time is unknown.
	if (open != std::string::npos && open + 1 < raw.size() && raw[open + 1] >= '0' && raw[open + 1] <= '9')
		open = raw.find('[', open + 1);
	if (open == std::string::npos)
		return l;
	const size_t close = raw.find("] ", open);
	if (close == std::string::npos)
		return l;
	const std::string inner = raw.substr(open + 1, close - open - 1);
	// For "[SYSLOG_DAEMON-Info 4242] up" the last blank cuts off the tid and the last dash then
	// splits category from level.
	const size_t blank = inner.rfind(' ');
	const std::string tag = inner.substr(0, blank);
	const size_t dash = tag.rfind('-');
	const kestlog_level_t level = dash == std::string::npos ? KESTLOG_LEVEL_NONE : level_named(tag.substr(dash + 1));
	// For "X-foo" level_named() falls back to None, whose name is not "foo", so the whole tag is
	// looked up as a category.
	const bool has_level = dash != std::string::npos && tag.substr(dash + 1) == kestlog_level_to_string(level);
	l.category = category_named(has_level ? tag.substr(0, dash) : tag);
	l.level = has_level ? level : KESTLOG_LEVEL_NONE;
	l.text = raw.substr(close + 2);
	return l;
}

} // namespace

// With --wrap the linker redirects undefined references only, so calls resolved inside the object
// file that defines the function are not counted.
extern "C" bool __real_kestlog_level_is_active(kestlog_level_mem_t *mem, kestlog_category_t category,
					      kestlog_level_t requested_level);
extern "C" bool __wrap_kestlog_level_is_active(kestlog_level_mem_t *mem, kestlog_category_t category,
					      kestlog_level_t requested_level);
extern "C" bool __wrap_kestlog_level_is_active(kestlog_level_mem_t *mem, kestlog_category_t category,
					      kestlog_level_t requested_level)
{
	level_checks.fetch_add(1, std::memory_order_relaxed);
	return __real_kestlog_level_is_active(mem, category, requested_level);
}

namespace kest_test {

void log_reset(kestlog_level_t level)
{
	// Levels change before the clear, so lines logged under the old levels until then are dropped
	// too.
	set_all(level);
	log_clear();
}

void log_reset(kestlog_category_t category, kestlog_level_t level)
{
	use_private_levels();
	// One pass gives each entry its final level, so `category` does not dip to error on the way.
	for (unsigned c = 0; c < KESTLOG_CATEGORY_END; ++c)
		put_level(c, c == static_cast<unsigned>(category) ? level : KESTLOG_LEVEL_ERROR);
	log_clear();
}

void log_set_level(kestlog_level_t level) { set_all(level); }

void log_set_level(kestlog_category_t category, kestlog_level_t level)
{
	use_private_levels();
	// The cast turns a negative category into a large number, so one comparison covers both ends.
	if (static_cast<unsigned>(category) < KESTLOG_CATEGORY_END)
		put_level(static_cast<unsigned>(category), level);
}

void log_quiet()
{
	set_all(KESTLOG_LEVEL_NONE);
	log_clear();
}

void log_clear()
{
	capture_state &s = state();
	// The file is in append mode, so later writes start at offset 0 instead of leaving a hole of
	// zero bytes.
	if (ftruncate(s.fd, 0) != 0)
		abort();
	level_checks.store(0, std::memory_order_relaxed);
}

std::string log_text()
{
	const int fd = state().fd;
	std::string out;
	char buf[4096];
	off_t off = 0;
	ssize_t n;
	// pread leaves the file offset alone, which forked children share.
	while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
		out.append(buf, static_cast<size_t>(n));
		off += n;
	}
	return out;
}

std::vector<log_line> log_lines()
{
	std::vector<log_line> v;
	for (const std::string &raw : split_lines(log_text()))
		v.push_back(parse(raw));
	return v;
}

std::string log_dump()
{
	std::string out;
	for (const log_line &l : log_lines())
		out += std::string(kestlog_level_to_string(l.level)) + ": " + l.text + "\n";
	return out;
}

bool log_has(const std::string &text)
{
	for (const log_line &l : log_lines())
		if (l.text == text)
			return true;
	return false;
}

std::vector<std::string> log_starting_with(const std::string &prefix)
{
	std::vector<std::string> out;
	for (const log_line &l : log_lines())
		if (l.text.compare(0, prefix.size(), prefix) == 0)
			out.push_back(l.text);
	return out;
}

std::vector<std::string> log_grep(const std::string &piece)
{
	std::vector<std::string> out;
	for (const std::string &raw : split_lines(log_text()))
		if (raw.find(piece) != std::string::npos)
			out.push_back(raw);
	return out;
}

int log_count(const std::string &piece, kestlog_level_t level)
{
	int n = 0;
	for (const log_line &l : log_lines())
		if (l.level == level && l.text.find(piece) != std::string::npos)
			++n;
	return n;
}

bool log_wait_for(const std::string &piece, std::chrono::milliseconds timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < end) {
		if (!log_grep(piece).empty())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// Catches a line that arrived during the last sleep, and makes a zero timeout one plain check.
	return !log_grep(piece).empty();
}

int log_level_checks() { return level_checks.load(std::memory_order_relaxed); }

} // namespace kest_test

// Defined here because split_lines() is local to this file.
std::vector<std::string> LogCapture::lines() const { return split_lines(kest_test::log_text()); }
