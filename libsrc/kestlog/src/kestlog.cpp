// Logging client: level table, lazily opened devices, message building and
// the two output paths (logger ioctl, or prefixed text on tty/console).

#include "kestlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {

// A const at namespace scope is local to its file in C++; the extern declaration in the header is
// what makes this one visible to other files.
const uint32_t kestlog_category_layout_id = KESTLOG_CATEGORY_LAYOUT_ID;

// Constant-initialised, so code that runs before main() can already log.
kestlog_level_mem_t kestlog_level_mem = {false, PTHREAD_MUTEX_INITIALIZER, nullptr};

// O_RDWR because kestlog_level_mem_init() maps this descriptor shared and writable, which a
// read-only or write-only one would not allow.
kestlog_device_t kestlog_device_kestlog = {-1, false, PTHREAD_MUTEX_INITIALIZER,
					   "/dev/kest/logger", O_RDWR | O_NONBLOCK};
// O_NOCTTY keeps a process without a controlling terminal from acquiring one just by logging.
kestlog_device_t kestlog_device_tty = {-1, false, PTHREAD_MUTEX_INITIALIZER, "/dev/tty",
				       O_WRONLY | O_NOCTTY | O_NONBLOCK};
kestlog_device_t kestlog_device_console = {-1, false, PTHREAD_MUTEX_INITIALIZER, "/dev/console",
					   O_WRONLY | O_NOCTTY | O_NONBLOCK};

}  // extern "C"

namespace {

static_assert(sizeof(kestlog_level_t) == sizeof(int32_t), "level table holds one int per category");
// Two 4-byte ids and 606 categories of 4 bytes each: 8 + 2424 = 2432.
static_assert(sizeof(kestlog_level_mem_data_t) == KESTLOG_LEVEL_MEM_SIZE, "level page layout");
// Seven 4-byte fields end at 28; flags takes one byte and three of padding follow, so string_len
// sits at 32 and the text starts at 36.
static_assert(sizeof(kestlog_message_t) == KESTLOG_MESSAGE_HEADER_SIZE, "message header layout");
static_assert(offsetof(kestlog_message_t, syslog_priority) == 8, "message header layout");
static_assert(offsetof(kestlog_message_t, pid) == 20, "message header layout");
static_assert(offsetof(kestlog_message_t, flags) == 28, "message header layout");
static_assert(offsetof(kestlog_message_t, string_len) == 32, "message header layout");
static_assert(sizeof(kestlog_message_buf_t) == KESTLOG_MESSAGE_BUF_SIZE, "message buffer");

// These limits are unsigned because category and level are cast to unsigned before the comparison:
// a negative value becomes huge, and one test rejects both ends.
constexpr unsigned kLastPlain = KESTLOG_CATEGORY_END - 1;	// 605
constexpr unsigned kLastText = KESTLOG_CATEGORY_EVENTS_END - 1;	// 614
constexpr unsigned kMaxLevel = KESTLOG_LEVEL_EDEBUG;
constexpr size_t kPrefixMax = 96;

// The valid flags are set once under the mutex and then only read; readers
// on the fast path must see the fd/ptr written before the flag.
bool load_flag(const bool &flag)
{
	return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

// Call only after the fd or ptr is stored; the release pairs with the acquire in load_flag().
void store_flag(bool &flag)
{
	__atomic_store_n(&flag, true, __ATOMIC_RELEASE);
}

// Without may_block a busy mutex gives false, and the caller gives up instead of waiting.
bool lock(pthread_mutex_t &m, bool may_block)
{
	return (may_block ? pthread_mutex_lock(&m) : pthread_mutex_trylock(&m)) == 0;
}

// Only the global handle is set up on demand. A null handle, or a private table whose valid flag
// is not set, gives nullptr, which callers treat as having no logger.
int32_t *map_of(kestlog_level_mem_t *mem, bool may_block)
{
	if (mem == nullptr)
		return nullptr;
	if (load_flag(mem->valid))
		return mem->ptr != nullptr ? mem->ptr->map : nullptr;
	if (mem == &kestlog_level_mem)
		return kestlog_level_mem_init(may_block);
	return nullptr;
}

// Without a logger every level check would try to open the missing device
// again: one failed open(2) per call site, which made a route dump through
// the monitor library ten times slower. A device that failed to open is
// therefore retried at most every 200 ms by the level checks. A line that is
// to be written never waits for that: the commit path tries the devices
// whatever the throttle says, so a terminal or logger that appears after a
// failed open takes the very next line.
constexpr int64_t kRetryNs = 200 * 1000 * 1000;

// False when the clock cannot be read; *ns is then unusable.
bool now_ns(int64_t *ns)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return false;
	*ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
	return true;
}

// A slot holds the monotonic time before which level checks skip the device. Zero at the start
// means due at once; a device not listed here has no slot and is not throttled.
int64_t *retry_slot(const kestlog_device_t *device)
{
	static int64_t slots[3];
	if (device == &kestlog_device_kestlog)
		return &slots[0];
	if (device == &kestlog_device_tty)
		return &slots[1];
	if (device == &kestlog_device_console)
		return &slots[2];
	return nullptr;
}

// Without a clock there is no throttle: an open too many is cheaper than a
// device that is never tried again.
bool retry_due(const kestlog_device_t *device)
{
	int64_t *slot = retry_slot(device);
	int64_t now;
	// The order matters: now is set only if now_ns() succeeded. After a failure at 1000 ms the
	// device is due again from 1200 ms.
	return slot == nullptr || !now_ns(&now) || now >= __atomic_load_n(slot, __ATOMIC_RELAXED);
}

void note_failed_open(const kestlog_device_t *device)
{
	int64_t *slot = retry_slot(device);
	int64_t now;
	if (slot != nullptr)
		__atomic_store_n(slot, now_ns(&now) ? now + kRetryNs : 0, __ATOMIC_RELAXED);
}

enum class throttle { honour, ignore };

int device_fd(kestlog_device_t *device, bool may_block, throttle t);

pid_t thread_id()
{
	return static_cast<pid_t>(syscall(SYS_gettid));
}

// Appends a formatted piece to the prefix, cut to the room left.
class Prefix {
public:
	// The format is argument 2 because the hidden this pointer counts as argument 1.
	KESTLOG_PRINTF(2, 3) void add(const char *fmt, ...)
	{
		size_t room = sizeof(buf_) - len_;
		if (room <= 1)
			return;
		va_list ap;
		va_start(ap, fmt);
		// vsnprintf() returns the length it wanted, not what it wrote: with room 10 and n 15, nine
		// characters fit and len_ grows by 9, onto the terminating zero.
		int n = vsnprintf(buf_ + len_, room, fmt, ap);
		va_end(ap);
		if (n > 0)
			len_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
	}
	void add_time(const kestlog_message_t &m)
	{
		time_t secs = m.timestamp.tv_sec;
		struct tm tm;
		size_t room = sizeof(buf_) - len_;
		size_t n = 0;
		if (localtime_r(&secs, &tm) != nullptr && room > 1) {
			// The line format is the locale's date and time; the logger's
			// readers expect exactly that, two-digit years or not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
			n = strftime(buf_ + len_, room, "%c ", &tm);
#pragma GCC diagnostic pop
		}
		// strftime() returns 0 when its text does not fit; then seconds and microseconds are
		// printed instead, 1500000 ns as 001500.
		if (n > 0)
			len_ += n;
		else
			add("[%lu.%06lu] ", static_cast<unsigned long>(static_cast<uint32_t>(m.timestamp.tv_sec)),
			    static_cast<unsigned long>(m.timestamp.tv_nsec) / 1000UL);
	}
	const char *data() const { return buf_; }
	size_t size() const { return len_; }

private:
	char buf_[kPrefixMax] = {};
	size_t len_ = 0;
};

// Reports at most one mismatch, the page layout first. It calls kestlog_message() without asking
// for the level, so the line goes out whatever the table holds.
void compat_check(const kestlog_level_mem_data_t *page)
{
	const char *me = program_invocation_name;
	if (page->layout_id != KESTLOG_LEVEL_MEM_LAYOUT_ID) {
		kestlog_message(LCE_KESTLOG, KESTLOG_LEVEL_ERROR, KESTLOG_FLAG_SPECIAL,
				"%s: Shared-Memory-Layout des Logger-Kernelmoduls ist inkompatibel "
				"(Layout-ID ist %#x, erwartet wurde %#x).\n%s: Das Kernelmodul oder "
				"das Programm selbst muss aktualisiert werden.",
				me, page->layout_id, KESTLOG_LEVEL_MEM_LAYOUT_ID, me);
	} else if (page->category_layout_id != kestlog_category_layout_id) {
		kestlog_message(LCE_KESTLOG, KESTLOG_LEVEL_ERROR, KESTLOG_FLAG_SPECIAL,
				"%s: Logger-Kategorieliste des Logger-Kernelmoduls ist inkompatibel "
				"(Listen-ID ist %#x, erwartet wurde %#x).\n%s: Das Kernelmodul oder "
				"das Programm selbst muss aktualisiert werden.",
				me, page->category_layout_id, kestlog_category_layout_id, me);
	}
}

}  // namespace

extern "C" {

int kestlog_device_get_fd(kestlog_device_t *device, bool may_block)
{
	return device_fd(device, may_block, throttle::honour);
}

}  // extern "C"

namespace {

// Tests the flag without the lock, then again under it, so a device is opened once however many
// threads arrive together.
int device_fd(kestlog_device_t *device, bool may_block, throttle t)
{
	if (load_flag(device->fd_valid))
		return device->fd;
	// The throttle applies only to callers that neither block nor ignore it.
	if (!may_block && t == throttle::honour && !retry_due(device))
		return -1;
	if (!lock(device->mutex, may_block))
		return -1;
	if (device->fd_valid) {
		pthread_mutex_unlock(&device->mutex);
		return device->fd;
	}
	for (;;) {
		// O_CLOEXEC keeps the descriptor, which stays open for good, out of programs started with
		// exec.
		int fd = open(device->path, device->flags | O_CLOEXEC);
		if (fd >= 0) {
			device->fd = fd;
			store_flag(device->fd_valid);
			pthread_mutex_unlock(&device->mutex);
			return fd;
		}
		// The mutex stays held while a blocking caller sleeps and retries, so callers without
		// may_block get -1 meanwhile.
		if (!may_block || (errno != EINTR && errno != EAGAIN)) {
			note_failed_open(device);
			break;
		}
		// The logger may still be starting; waiting callers asked to wait.
		sleep(1);
	}
	pthread_mutex_unlock(&device->mutex);
	return -1;
}

}  // namespace

extern "C" {

// Lock order is this mutex first, then the device's; device_fd() never takes this one.
int32_t *kestlog_level_mem_init(bool may_block)
{
	kestlog_level_mem_t &g = kestlog_level_mem;
	if (!lock(g.mutex, may_block))
		return nullptr;
	if (g.valid) {
		pthread_mutex_unlock(&g.mutex);
		return g.ptr->map;
	}
	int fd = kestlog_device_get_fd(&kestlog_device_kestlog, may_block);
	// The handle stays invalid without a logger, so a later call tries again.
	if (fd < 0) {
		pthread_mutex_unlock(&g.mutex);
		return nullptr;
	}
	void *p;
	for (;;) {
		p = mmap(nullptr, KESTLOG_LEVEL_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (p != MAP_FAILED)
			break;
		if (!may_block || errno != EAGAIN) {
			pthread_mutex_unlock(&g.mutex);
			return nullptr;
		}
		sleep(1);
	}
	// ptr must be in place before the flag, because map_of() reads it without the mutex.
	g.ptr = static_cast<kestlog_level_mem_data_t *>(p);
	store_flag(g.valid);
	// Released before compat_check(), whose message goes out to a device. Only the thread that set
	// the flag gets this far, so a mismatch is reported once.
	pthread_mutex_unlock(&g.mutex);

	// Reported, but the page is still used: a half-matching logger is better
	// than none, and the line tells the field what to update.
	compat_check(g.ptr);
	return g.ptr->map;
}

bool kestlog_level_is_active(kestlog_level_mem_t *mem, kestlog_category_t category,
			     kestlog_level_t requested_level)
{
	const unsigned req = static_cast<unsigned>(requested_level);
	const int32_t *map = map_of(mem, false);
	// A negative level is huge as unsigned and therefore inactive; the category is not looked at
	// here.
	if (map == nullptr)
		return req <= KESTLOG_LEVEL_ERROR;
	const unsigned cat = static_cast<unsigned>(category);
	if (cat > kLastPlain || req > kMaxLevel)
		return false;
	// Read once into a local, since the logger may change the entry at any time. Example: the
	// entry is NONE and LCE_OTHER is INFO (3), so WARNING (2) is active and DEBUG (4) is not.
	int32_t lvl = map[cat];
	if (lvl == KESTLOG_LEVEL_NONE)
		lvl = map[LCE_OTHER];
	return static_cast<int32_t>(req) <= lvl;
}

// On the global handle this writes to the shared page, so the level changes for each process that
// maps it. Values out of range are ignored; NONE makes the category follow LCE_OTHER.
void kestlog_level_set(kestlog_level_mem_t *mem, kestlog_category_t category, kestlog_level_t level)
{
	int32_t *map = map_of(mem, true);
	if (map != nullptr && static_cast<unsigned>(level) <= kMaxLevel &&
	    static_cast<unsigned>(category) <= kLastPlain)
		map[category] = level;
}

void kestlog_level_set_all(kestlog_level_mem_t *mem, kestlog_level_t level)
{
	int32_t *map = map_of(mem, true);
	if (map == nullptr || static_cast<unsigned>(level) > kMaxLevel)
		return;
	for (unsigned i = 0; i <= kLastPlain; i++)
		map[i] = level;
}

kestlog_level_t kestlog_level_get_raw(kestlog_level_mem_t *mem, kestlog_category_t category)
{
	const int32_t *map = map_of(mem, true);
	const unsigned cat = static_cast<unsigned>(category);
	// LCE_OTHER reads as ERROR and the rest as NONE, so kestlog_level_get() resolves each plain
	// category to ERROR, in line with kestlog_level_is_active().
	if (map == nullptr)
		return cat == LCE_OTHER ? KESTLOG_LEVEL_ERROR : KESTLOG_LEVEL_NONE;
	if (cat > kLastPlain)
		return KESTLOG_LEVEL_NONE;
	return static_cast<kestlog_level_t>(map[cat]);
}

kestlog_level_t kestlog_level_get(kestlog_level_mem_t *mem, kestlog_category_t category)
{
	// Needed before the lookup: the raw call gives NONE for an invalid category too, which would
	// then pick up the level of LCE_OTHER.
	if (static_cast<unsigned>(category) > kLastPlain)
		return KESTLOG_LEVEL_NONE;
	kestlog_level_t lvl = kestlog_level_get_raw(mem, category);
	return lvl == KESTLOG_LEVEL_NONE ? kestlog_level_get_raw(mem, LCE_OTHER) : lvl;
}

void kestlog_level_copy(kestlog_level_mem_t *mem_dst, kestlog_level_mem_t *mem_src)
{
	int32_t *dst = map_of(mem_dst, true);
	const int32_t *src = map_of(mem_src, true);
	// Equal maps are left alone, because memcpy() must not be given overlapping areas.
	if (dst != nullptr && src != nullptr && dst != src)
		memcpy(dst, src, sizeof(int32_t) * KESTLOG_CATEGORY_END);
}

const char *kestlog_level_to_string(kestlog_level_t level)
{
	static constexpr const char *kNames[] = {"None", "Error", "Warning", "Info", "Debug", "EDebug"};
	const unsigned l = static_cast<unsigned>(level);
	return l <= kMaxLevel ? kNames[l] : "Other";
}

const char *kestlog_category_to_string(kestlog_category_t category)
{
	// Texts exist up to 614, so event categories have a name although they have no level entry.
	const unsigned c = static_cast<unsigned>(category);
	return c <= kLastText ? kestlog_category_string[c] : "#INVALID";
}

void kestlog_message_init(kestlog_message_t *message, kestlog_category_t category,
			  kestlog_level_t level, uint8_t flags)
{
	// Clears the header only. With string_len 0 the first formatted piece starts at the front of
	// the text, which stays uninitialised until then.
	memset(message, 0, KESTLOG_MESSAGE_HEADER_SIZE);
	message->category = category;
	message->level = level;
	message->flags = flags;
	message->syslog_priority = -1;
}

void kestlog_message_vprintf(kestlog_message_t *message, size_t message_size_max,
			     const char *format, va_list args)
{
	const size_t used = KESTLOG_MESSAGE_HEADER_SIZE + static_cast<size_t>(message->string_len);
	if (message_size_max <= used) {
		// Already full (or a buffer too small for any text): nothing fits.
		message->flags |= KESTLOG_FLAG_TRUNCATED;
		return;
	}
	// The room includes the terminating zero, so at most room - 1 characters are added behind the
	// existing text.
	const size_t room = message_size_max - used;
	int n = vsnprintf(message->string + message->string_len, room, format, args);
	if (n < 0)
		return;
	// n is the wanted length, so n equal to room is already one too many. For 900 bytes the length
	// becomes 900 - 36 - 1 = 863, just what vsnprintf() left in the buffer.
	if (static_cast<size_t>(n) >= room) {
		message->string_len = static_cast<uint32_t>(message_size_max - KESTLOG_MESSAGE_HEADER_SIZE - 1);
		message->flags |= KESTLOG_FLAG_TRUNCATED;
	} else {
		message->string_len += static_cast<uint32_t>(n);
	}
}

void kestlog_message_printf(kestlog_message_t *message, size_t message_size_max, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	kestlog_message_vprintf(message, message_size_max, format, ap);
	va_end(ap);
}

void kestlog_message(kestlog_category_t category, kestlog_level_t level, uint8_t flags,
		     const char *format, ...)
{
	kestlog_message_buf_t buf;
	kestlog_message_init(&buf.message, category, level, flags);
	va_list ap;
	va_start(ap, format);
	kestlog_message_vprintf(&buf.message, sizeof(buf), format, ap);
	va_end(ap);
	kestlog_message_commit(&buf);
}

void kestlog_message_commit(kestlog_message_buf_t *buf)
{
	kestlog_message_t *m = &buf->message;
	// Does not wait: if another thread is just opening the logger, this line goes to the terminal
	// instead.
	int fd = device_fd(&kestlog_device_kestlog, false, throttle::ignore);
	if (fd >= 0) {
		m->timestamp.tv_sec = 0;
		m->timestamp.tv_nsec = 0;
		m->pid = 0;
		m->seqno = 0;
		if (ioctl(fd, KESTLOG_IOCTL_WRITE, m) == 0)
			return;
		// A logger that refuses the record must not swallow the line:
		// fall back to the terminal as if the device were absent.
	}
	fd = device_fd(&kestlog_device_tty, false, throttle::ignore);
	if (fd < 0)
		fd = device_fd(&kestlog_device_console, false, throttle::ignore);
	// With no device at all the line is dropped.
	if (fd < 0)
		return;
	struct timespec now;
	if (clock_gettime(CLOCK_REALTIME, &now) != 0)
		now = {};
	// Filled in only on this path; the logger gets zeros in these fields.
	m->pid = thread_id();
	m->timestamp.tv_sec = static_cast<int32_t>(now.tv_sec);
	m->timestamp.tv_nsec = static_cast<int32_t>(now.tv_nsec);
	kestlog_message_write_to_fd(fd, m, false, 0);
}

int kestlog_message_write_to_fd(int fd, const kestlog_message_t *message, bool remote, int slot_nr)
{
	Prefix prefix;
	prefix.add_time(*message);
	const auto cat = static_cast<kestlog_category_t>(message->category);
	prefix.add("[%s", kestlog_category_to_string(cat));
	// Event categories have no level, so their prefix omits it: [NAME 1234] against [NAME-Error
	// 1234]. A remote line from slot 2 shows 2:1234.
	if (static_cast<unsigned>(message->category) <= kLastPlain)
		prefix.add("-%s", kestlog_level_to_string(static_cast<kestlog_level_t>(message->level)));
	prefix.add(" ");
	if (remote)
		prefix.add("%d:", slot_nr);
	prefix.add("%d", message->pid);
	if (message->flags & KESTLOG_FLAG_SEQNO)
		prefix.add("/%05u", message->seqno);
	prefix.add("] ");

	static const char kEnd[] = "\n";
	static const char kCut[] = "[...]\n";
	const bool truncated = message->flags & KESTLOG_FLAG_TRUNCATED;
	// A corrupt length must not make us read past the 900-byte record.
	size_t len = message->string_len;
	if (len > KESTLOG_MESSAGE_TEXT_MAX)
		len = KESTLOG_MESSAGE_TEXT_MAX;
	const char *p = message->string;
	const char *end = p + len;
	int rc = 0;
	// Each line of the text gets the whole prefix. Empty text still gives one line with the prefix
	// alone, and a trailing newline adds such a line at the end. Only the last piece can carry the
	// cut mark.
	for (;;) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
		const char *piece_end = nl != nullptr ? nl : end;
		const bool last = nl == nullptr;
		struct iovec iov[3] = {
			{const_cast<char *>(prefix.data()), prefix.size()},
			{const_cast<char *>(p), static_cast<size_t>(piece_end - p)},
			{const_cast<char *>(last && truncated ? kCut : kEnd),
			 last && truncated ? sizeof(kCut) - 1 : sizeof(kEnd) - 1},
		};
		ssize_t w;
		do
			w = writev(fd, iov, 3);
		while (w < 0 && errno == EINTR);
		// A failed line is remembered in rc, but the remaining lines are still tried.
		if (w < 0)
			rc = -1;
		if (last)
			break;
		p = nl + 1;
	}
	return rc;
}

void kestlog_message_split_by_delim(kestlog_category_t category, kestlog_level_t level, uint8_t flags,
				    const char *string, size_t string_len, char delimiter,
				    const char *prefix_format, ...)
{
	kestlog_message_buf_t buf;
	kestlog_message_t *m = &buf.message;
	kestlog_message_init(m, category, level, flags);
	va_list ap;
	va_start(ap, prefix_format);
	kestlog_message_vprintf(m, sizeof(buf), prefix_format, ap);
	va_end(ap);
	// The prefix stays at the front of the buffer; resetting string_len to this length makes the
	// next piece overwrite the last one.
	const uint32_t prefix_len = m->string_len;

	if (string == nullptr)
		return;
	const char *p = string;
	size_t left = string_len;
	while (left > 0) {
		const char *d = static_cast<const char *>(memchr(p, delimiter, left));
		if (d == nullptr)
			break;
		// Two delimiters in a row give n = 0 and a message with the prefix alone.
		const int n = static_cast<int>(d - p);
		kestlog_message_printf(m, sizeof(buf), "%.*s", n, p);
		kestlog_message_commit(&buf);
		// A piece that was cut must not mark the next one as cut.
		m->flags &= static_cast<uint8_t>(~KESTLOG_FLAG_TRUNCATED);
		m->string_len = prefix_len;
		// The +1 skips the delimiter. For "a,b," left goes 4, 2, 0, so nothing is sent after the
		// last comma.
		left -= static_cast<size_t>(n) + 1;
		p = d + 1;
	}
	if (left > 0) {
		kestlog_message_printf(m, sizeof(buf), "%.*s", static_cast<int>(left), p);
		kestlog_message_commit(&buf);
	}
}

}  // extern "C"
