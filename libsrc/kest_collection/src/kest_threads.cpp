// Thread registry, watchdog, name lookup and back traces.

#include "kest_threads.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>
#if defined(__GLIBC__)
// Restarts gprof sampling for a new thread; part of glibc, declared nowhere.
extern "C" void moncontrol(int mode);
#endif

#include "kest_mutex.h"
#include "kestlog.h"

#define TLOG(level, ...) KESTLOG_GUARDED(LCE_KEST_THREAD, (level), 0, __VA_ARGS__)

// Identities 1 to 75 belong to the phone's other programs; the names are
// their kernel thread names (at most 15 characters, PR_SET_NAME's limit).
// Real-time rows use priority index 0 or 1 (SCHED_FIFO 1 or 2): above the
// normal threads, below the kernel's own real-time work. Rows without a name
// are reserved and cannot be registered.
const kest_thread_info thread_prio[KEST_THREAD_IDS] = {
	/*  0 */ {0, 10, "unknown"},
	/*  1 */ {0, 0, "main"},
	/*  2 */ {1, 1, "audio_rx"},
	/*  3 */ {1, 1, "audio_tx"},
	/*  4 */ {1, 0, "rtp_rx"},
	/*  5 */ {1, 0, "rtp_tx"},
	/*  6 */ {1, 0, "rtcp"},
	/*  7 */ {1, 1, "tone_gen"},
	/*  8 */ {1, 0, "jitter_buf"},
	/*  9 */ {1, 0, "dsp_ctrl"},
	/* 10 */ {0, -5, "sip_stack"},
	/* 11 */ {0, -5, "sip_timer"},
	/* 12 */ {0, -5, "sip_transport"},
	/* 13 */ {0, -4, "call_ctrl"},
	/* 14 */ {0, -4, "media_ctrl"},
	/* 15 */ {0, -3, "dtmf"},
	/* 16 */ {0, -3, "hook_switch"},
	/* 17 */ {0, -3, "keyboard"},
	/* 18 */ {0, -3, "headset"},
	/* 19 */ {0, -2, "ehs_ctrl"},
	/* 20 */ {0, 0, "ui_main"},
	/* 21 */ {0, 0, "ui_render"},
	/* 22 */ {0, 0, "ui_input"},
	/* 23 */ {0, 2, "led_ctrl"},
	/* 24 */ {0, 2, "display_ctrl"},
	/* 25 */ {0, 2, "backlight"},
	/* 26 */ {0, 0, "net_monitor"},
	/* 27 */ {0, 0, "net_config"},
	/* 28 */ {0, 0, "dhcp_watch"},
	/* 29 */ {0, 0, "vpn_ctrl"},
	/* 30 */ {0, 0, "sntp_client"},
	/* 31 */ {0, 5, "dns_resolver"},
	/* 32 */ {0, 5, "http_server"},
	/* 33 */ {0, 5, "http_client"},
	/* 34 */ {0, 5, "ws_client"},
	/* 35 */ {0, 5, "prov_client"},
	/* 36 */ {0, 5, "prov_parser"},
	/* 37 */ {0, 5, "cert_store"},
	/* 38 */ {0, 5, "tls_worker"},
	/* 39 */ {0, 5, "ldap_client"},
	/* 40 */ {0, 5, "phonebook"},
	/* 41 */ {0, 5, "call_log"},
	/* 42 */ {0, 5, "presence"},
	/* 43 */ {0, 5, "mwi"},
	/* 44 */ {0, 5, "xml_browser"},
	/* 45 */ {0, 5, "db_access"},
	/* 46 */ {0, 5, "db_sync"},
	/* 47 */ {0, 5, "config_store"},
	/* 48 */ {0, 5, "config_watch"},
	/* 49 */ {0, 5, "file_watch"},
	/* 50 */ {0, 10, "syslog_fwd"},
	/* 51 */ {0, 10, "log_upload"},
	/* 52 */ {0, 10, "trace_dump"},
	/* 53 */ {0, 10, "snmp_agent"},
	/* 54 */ {0, 10, "lldp_agent"},
	/* 55 */ {0, 10, "cdp_agent"},
	/* 56 */ {0, 10, "x8021_auth"},
	/* 57 */ {0, 10, "usb_monitor"},
	/* 58 */ {0, 10, "sd_monitor"},
	/* 59 */ {0, 10, "bt_ctrl"},
	/* 60 */ {0, 10, "wlan_ctrl"},
	/* 61 */ {0, 10, "power_ctrl"},
	/* 62 */ {0, 10, "temp_monitor"},
	/* 63 */ {0, 10, "sw_update"},
	/* 64 */ {0, 10, "img_check"},
	/* 65 */ {0, 15, "housekeeping"},
	/* 66 */ {0, 15, "statistics"},
	/* 67 */ {0, 15, "crash_report"},
	/* 68 */ {0, 19, "idle_worker"},
	/* 69 */ {0, 19, "test_agent"},
	/* 70 */ {0, 10, nullptr},
	/* 71 */ {0, 10, nullptr},
	/* 72 */ {0, 10, nullptr},
	/* 73 */ {0, 10, nullptr},
	/* 74 */ {0, 10, nullptr},
	/* 75 */ {0, 10, nullptr},
};

namespace {

constexpr int kCachedNamePrio = -1000;
constexpr unsigned kCollectorPeriodS = 20;
constexpr int kMaxFrames = 64;
constexpr int kSignalFrames = 20;
constexpr char kDumpRequest[] = "/data/tmp/thread_dump";
constexpr char kIgnoreWatching[] = "/data/tmp/ignore_thread_watching";

struct thread_health_s {
	uint32_t tick_interval;
	struct timeval last_tick;
	bool ok;
};

struct thread_data_s {
	kest_thread_info ti;
	pid_t pid;
	struct timeval start_tv;
	thread_health_s health;
	uint32_t lastTickPosition;
};

struct registered_threads_s {
	kest_mutex_t mutex;
	pthread_t *gct;
	pid_t pid;
	kest_thread_to_cb_t to_cb;
	char log_path[256];
	FILE *log_file;
	bool logging;
	bool dumping;
	thread_data_s td[KEST_THREAD_SLOTS];
};

registered_threads_s registered_threads;
pthread_t collector_thread;
pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t mutex_once = PTHREAD_ONCE_INIT;

kestlog_category_t backtrace_logcat = LCE_KEST_THREAD;
kestlog_level_t backtrace_loglevel = KESTLOG_LEVEL_ERROR;

inline pid_t self_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void mono_now(struct timeval *tv)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
		tv->tv_sec = 0;
		tv->tv_usec = 0;
		return;
	}
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

long long ms_between(const struct timeval &earlier, const struct timeval &later)
{
	return (static_cast<long long>(later.tv_sec) - earlier.tv_sec) * 1000 +
	       (static_cast<long long>(later.tv_usec) - earlier.tv_usec) / 1000;
}

// The table mutex is needed by the name lookup, which the lock code calls
// long before (or without) any registration, so it is set up on first use
// rather than with the collector.
void init_table_mutex()
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	kest_mutex_init(&registered_threads.mutex, &attr, "init_local_data", __LINE__);
	pthread_mutexattr_destroy(&attr);
}

struct table_lock {
	table_lock()
	{
		pthread_once(&mutex_once, init_table_mutex);
		kest_mutex_lock(&registered_threads.mutex, "kest_threads", __LINE__);
	}
	~table_lock() { kest_mutex_unlock(&registered_threads.mutex, "kest_threads", __LINE__); }
	table_lock(const table_lock &) = delete;
	table_lock &operator=(const table_lock &) = delete;
};

// The collector sets the process id under the table lock, but log lines ask
// for it from any thread without the lock: read and write it atomically.
unsigned proc_id()
{
	const auto pid = __atomic_load_n(&registered_threads.pid, __ATOMIC_RELAXED);
	return static_cast<unsigned>(pid ? pid : getpid());
}

void default_timeout_cb(int, int) {}

// Free slots (pid 0) sort first, so slot 0 is free exactly while there is room.
void sort_slots()
{
	std::sort(std::begin(registered_threads.td), std::end(registered_threads.td),
		  [](const thread_data_s &a, const thread_data_s &b) { return a.pid < b.pid; });
}

thread_data_s *find_slot(pid_t pid)
{
	if (pid <= 0)
		return nullptr;
	auto *first = std::begin(registered_threads.td);
	auto *last = std::end(registered_threads.td);
	auto *it = std::lower_bound(first, last, pid, [](const thread_data_s &s, pid_t p) { return s.pid < p; });
	return (it != last && it->pid == pid) ? it : nullptr;
}

// Kernel names of threads that were only looked up. Callers keep the text
// beyond the lookup (the lock manager prints the name of a lock's holder,
// which may end at any moment, and the collector then clears its slot), so
// a name is never freed: each distinct one is kept once, for the life of the
// process. Kernel thread names have at most 15 characters; the pool bounds
// what a process with ever new thread names can cost.
constexpr size_t kPooledNames = 128;
constexpr size_t kPooledNameSize = 16;
char name_pool[kPooledNames][kPooledNameSize];
size_t name_pool_used;

// Under the table lock. Null when the pool is full.
const char *pooled_name(const char *name)
{
	char cut[kPooledNameSize];
	snprintf(cut, sizeof cut, "%s", name);
	for (size_t i = 0; i < name_pool_used; ++i)
		if (strcmp(name_pool[i], cut) == 0)
			return name_pool[i];
	if (name_pool_used == kPooledNames)
		return nullptr;
	memcpy(name_pool[name_pool_used], cut, sizeof cut);
	return name_pool[name_pool_used++];
}

void clear_slot(thread_data_s &s)
{
	s = thread_data_s{};
}

void build_log_path()
{
	if (registered_threads.log_path[0] == '\0')
		snprintf(registered_threads.log_path, sizeof registered_threads.log_path, "%s%u%s",
			 "/data/tmp/thread_dump_", proc_id(), ".txt");
}

// One pass over the table; force_dump is kest_ThreadsPrint().
void thread_logging(registered_threads_s *rt, bool force_dump)
{
	kest_thread_to_cb_t cb = nullptr;
	int cb_tid = 0;
	{
		table_lock lock;
		const unsigned pid = proc_id();
		rt->logging = force_dump || kestlog_level_is_active(&kestlog_level_mem, LCE_KEST_THREAD, KESTLOG_LEVEL_DEBUG);
		rt->dumping = force_dump || (rt->logging && access(kDumpRequest, F_OK) == 0);
		build_log_path();
		if (rt->dumping) {
			if (!rt->log_file) {
				rt->log_file = fopen(rt->log_path, "we");
				if (rt->log_file)
					TLOG(KESTLOG_LEVEL_DEBUG, "Prozess[%u]: logging to \"%s\"", pid, rt->log_path);
				else
					TLOG(KESTLOG_LEVEL_ERROR, "Prozess[%u]: logging to \"%s\" FAILED [%s]", pid,
					     rt->log_path, strerror(errno));
			}
		} else {
			if (rt->logging)
				TLOG(KESTLOG_LEVEL_DEBUG, "Prozess[%u]: running", pid);
			if (rt->log_file) {
				fclose(rt->log_file);
				rt->log_file = nullptr;
			}
		}

		struct timeval now;
		mono_now(&now);
		bool resort = false;
		for (thread_data_s &s : rt->td) {
			if (s.pid == 0)
				continue;
			const unsigned long runtime = static_cast<unsigned long>(ms_between(s.start_tv, now));
			const char *name = s.ti.name ? s.ti.name : "";
			if (rt->dumping && rt->log_file)
				fprintf(rt->log_file, "PID[%d] NAME[%s] LAUFZEIT[ca. %lums]\n", s.pid, name, runtime);
			if (rt->logging)
				TLOG(KESTLOG_LEVEL_EDEBUG, "Prozess[%u]: PID[%d] NAME[%s] LAUFZEIT[ca. %lums]", pid, s.pid,
				     name, runtime);
			// tgkill rather than kill: it only finds the thread in this
			// process, so a reused id in another process does not keep a
			// dead thread's slot alive.
			if (syscall(SYS_tgkill, getpid(), s.pid, 0) != 0 && errno == ESRCH) {
				if (rt->logging)
					TLOG(KESTLOG_LEVEL_DEBUG, "Prozess[%u]: PID[%d] NAME[%s] LAUFZEIT[ca. %lums] wurde beendet",
					     pid, s.pid, name, runtime);
				clear_slot(s);
				resort = true;
				continue;
			}
			if (s.health.tick_interval == 0)
				continue;
			const long long since = ms_between(s.health.last_tick, now);
			if (since <= static_cast<long long>(s.health.tick_interval))
				continue;
			if (s.health.ok) {
				TLOG(KESTLOG_LEVEL_ERROR,
				     "Prozess[%u]: PID[%d] NAME[%s] INTERVAL[%ums] POS[%u, (%p)]- keine Reaktion seit %lums!",
				     pid, s.pid, name, s.health.tick_interval, s.lastTickPosition,
				     reinterpret_cast<void *>(static_cast<uintptr_t>(s.lastTickPosition)),
				     static_cast<unsigned long>(since));
				s.health.ok = false;
			}
			if (!force_dump) {
				if (access(kIgnoreWatching, F_OK) != 0) {
					cb = rt->to_cb;
					cb_tid = s.pid;
				}
				break;
			}
		}
		if (resort)
			sort_slots();
		if (rt->log_file) {
			fclose(rt->log_file);
			rt->log_file = nullptr;
		}
	}
	// Outside the table lock: the callback may well look at threads itself.
	if (cb)
		cb(static_cast<int>(proc_id()), cb_tid);
}

void *watched_threads_garbage_collector(void *)
{
	registered_threads_s *rt = &registered_threads;
	prctl(PR_SET_NAME, "THREAD_GARBAGE", 0, 0, 0);
	{
		table_lock lock;
		__atomic_store_n(&rt->pid, getpid(), __ATOMIC_RELAXED);
		if (rt->td[0].pid != 0) {
			TLOG(KESTLOG_LEVEL_ERROR, "Prozess[%u]: -> THREAD[%s] Registrierung nicht moeglich - kein Speicher!",
			     proc_id(), "watched_threads_garbage_collector");
			return nullptr;
		}
		thread_data_s &s = rt->td[0];
		s = thread_data_s{};
		s.ti = {0, thread_prio[0].prio, "watched_threads_garbage_collector"};
		s.pid = self_tid();
		mono_now(&s.start_tv);
		s.health.ok = true;
		build_log_path();
		sort_slots();
	}
	for (;;) {
		struct timespec left = {kCollectorPeriodS, 0};
		while (nanosleep(&left, &left) != 0 && errno == EINTR) {
		}
		thread_logging(rt, false);
	}
	return nullptr;
}

int init_local_data()
{
	registered_threads_s *rt = &registered_threads;
	pthread_mutex_lock(&start_lock);
	if (rt->gct) {
		pthread_mutex_unlock(&start_lock);
		return 0;
	}
	pthread_once(&mutex_once, init_table_mutex);
	rt->gct = &collector_thread;
	{
		table_lock lock;
		rt->to_cb = default_timeout_cb;
	}
	if (pthread_create_detach(&collector_thread, nullptr, watched_threads_garbage_collector, nullptr) != 0) {
		TLOG(KESTLOG_LEVEL_ERROR, "%s: Creating watched_threads_garbage_collector failed!", "init_local_data");
		rt->gct = nullptr;
		pthread_mutex_unlock(&start_lock);
		return -1;
	}
	pthread_mutex_unlock(&start_lock);
	return 0;
}

// Stores the calling thread; true when a slot was written.
bool store_slot(const kest_thread_info &ti, int prio, uint32_t tick_interval, pid_t tid)
{
	registered_threads_s *rt = &registered_threads;
	table_lock lock;
	thread_data_s *existing = find_slot(tid);
	if (existing && existing->ti.prio != kCachedNamePrio) {
		TLOG(KESTLOG_LEVEL_ERROR, "Prozess[%u]: -> THREAD[%s] mit PID[%u] mehrfach registriert!", proc_id(), ti.name,
		     static_cast<unsigned>(tid));
		return false;
	}
	// A name that was only looked up (and cached) is no registration: the
	// thread takes that slot over.
	thread_data_s *s = existing;
	if (!s) {
		if (rt->td[0].pid != 0) {
			TLOG(KESTLOG_LEVEL_ERROR,
			     "Prozess[%u]: -> THREAD[%s] mit PID[%u] Registrierung nicht moeglich - kein Speicher!", proc_id(),
			     ti.name, static_cast<unsigned>(tid));
			return false;
		}
		s = &rt->td[0];
	}
	clear_slot(*s);
	s->pid = tid;
	s->health.ok = true;
	s->health.tick_interval = tick_interval;
	s->ti = ti;
	s->ti.prio = prio;
	mono_now(&s->start_tv);
	if (tick_interval)
		s->health.last_tick = s->start_tv;
	sort_slots();
	return true;
}

// The registered name of tid, or NULL; never allocates, so the signal
// handler can use it (kest_ThreadGetName reads /proc for unregistered threads).
const char *registered_name(pid_t tid)
{
	table_lock lock;
	const thread_data_s *s = find_slot(tid);
	return s ? s->ti.name : nullptr;
}

// Everything here runs in a signal handler: no stdio, no heap. The thread
// list is read with getdents64 for the same reason (opendir allocates).
void backtrace_signal_handler(int sig)
{
	const int saved_errno = errno;
	const pid_t pid = getpid();
	const pid_t tid = self_tid();
	char path[64];
	char comm[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/comm", static_cast<int>(pid), static_cast<int>(tid));
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n = fd >= 0 ? read(fd, comm, sizeof comm - 1) : -1;
	if (n < 0) {
		const int e = errno;
		if (fd >= 0)
			close(fd);
		TLOG(KESTLOG_LEVEL_ERROR, "Error getting thread name: (%d): %s", e, strerror(e));
		errno = saved_errno;
		return;
	}
	close(fd);
	comm[n] = '\0';
	if (n > 0 && comm[n - 1] == '\n')
		comm[n - 1] = '\0';

	const kestlog_category_t c = backtrace_logcat;
	const kestlog_level_t l = backtrace_loglevel;
	if (kestlog_level_is_active(&kestlog_level_mem, c, l)) {
		const char *regname = registered_name(tid);
		kestlog_message(c, l, KESTLOG_FLAG_SPECIAL, "================================================");
		kestlog_message(c, l, KESTLOG_FLAG_SPECIAL, "pid=%d tid=%d [%s] [%s]:", static_cast<int>(pid),
				static_cast<int>(tid), comm, regname ? regname : comm);
		void *frames[kSignalFrames];
		const int nf = kest_backtrace_collect(frames, kSignalFrames);
		// Frames 0 and 1 are this handler and the kernel's signal return
		// trampoline; the interrupted code starts at 2.
		for (int i = 2; i < nf; ++i)
			kestlog_message(c, l, KESTLOG_FLAG_SPECIAL, "    %d: %p", i - 2, frames[i]);
	}

	if (tid == pid) {
		snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
		const int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dfd < 0) {
			const int e = errno;
			TLOG(KESTLOG_LEVEL_ERROR, "Error getting thread list: (%d): %s", e, strerror(e));
		} else {
			alignas(8) char buf[2048];
			for (;;) {
				const long got = syscall(SYS_getdents64, dfd, buf, sizeof buf);
				if (got < 0) {
					const int e = errno;
					TLOG(KESTLOG_LEVEL_ERROR, "Error getting thread ids: (%d): %s", e, strerror(e));
					break;
				}
				if (got == 0)
					break;
				for (long off = 0; off < got;) {
					// struct linux_dirent64: ino (8), off (8), reclen (2),
					// type (1), then the name.
					unsigned short reclen;
					memcpy(&reclen, buf + off + 16, sizeof reclen);
					if (reclen == 0)
						break;
					const char *name = buf + off + 19;
					off += reclen;
					char *end = nullptr;
					const long other = strtol(name, &end, 10);
					if (end == name || *end != '\0' || other == tid)
						continue;
					if (syscall(SYS_tgkill, pid, static_cast<pid_t>(other), sig) != 0) {
						const int e = errno;
						TLOG(KESTLOG_LEVEL_ERROR, "Error signalling thread %d: (%d): %s",
						     static_cast<int>(other), e, strerror(e));
					}
				}
			}
			close(dfd);
		}
	}
	errno = saved_errno;
}

void *system_call_thread(void *arg)
{
	char *cmd = static_cast<char *>(arg);
	const int status = system(cmd);
	TLOG(KESTLOG_LEVEL_DEBUG, "%s mit Status %d beendet.", cmd, status);
	free(cmd);
	return nullptr;
}

struct bt_state {
	void **addrs;
	int max;
	int skip;
	int n;
};

_Unwind_Reason_Code bt_step(struct _Unwind_Context *ctx, void *arg)
{
	auto *s = static_cast<bt_state *>(arg);
	const uintptr_t ip = _Unwind_GetIP(ctx);
	if (ip == 0)
		return _URC_END_OF_STACK;
	if (s->skip > 0) {
		--s->skip;
		return _URC_NO_REASON;
	}
	if (s->n >= s->max)
		return _URC_END_OF_STACK;
	s->addrs[s->n++] = reinterpret_cast<void *>(ip);
	return _URC_NO_REASON;
}

} // namespace

// ---- back traces ----------------------------------------------------------

// The unwinder of the compiler's runtime (libgcc / the NDK's libunwind) reads
// the unwind tables, so this works the same on glibc and on the boards'
// Android C library, which has no backtrace() of its own on our platform
// level. Code without unwind tables ends the trace early.
extern "C" __attribute__((noinline)) int kest_backtrace_collect(void **addrs, int max)
{
	if (!addrs || max <= 0)
		return 0;
	bt_state s{addrs, max, 1, 0};
	_Unwind_Backtrace(bt_step, &s);
	return s.n;
}

extern "C" void backtrace_to_string(void **btrace, size_t len_btrace, char *buf, size_t len)
{
	static const char fn[] = "backtrace_to_string";
	if (!buf || len == 0 || !btrace) {
		if (buf && len)
			buf[0] = '\0';
		TLOG(KESTLOG_LEVEL_ERROR, "%s buf %p len %u btrace %p Parameter ungueltig", fn, static_cast<void *>(buf),
		     static_cast<unsigned>(len), static_cast<void *>(btrace));
		return;
	}
	size_t pos = 0;
	buf[0] = '\0';
	for (size_t i = 0; i < len_btrace; ++i) {
		char one[32];
		const int k = snprintf(one, sizeof one, "%p ", btrace[i]);
		if (k < 0 || pos + static_cast<size_t>(k) >= len) {
			TLOG(KESTLOG_LEVEL_ERROR, "%s Buffer mit Laenge %u zu klein fuer %u Eintraege", fn,
			     static_cast<unsigned>(len), static_cast<unsigned>(len_btrace));
			break;
		}
		memcpy(buf + pos, one, static_cast<size_t>(k));
		pos += static_cast<size_t>(k);
		buf[pos] = '\0';
	}
	buf[len - 1] = '\0';
}

extern "C" char *get_backtrace(char *buf, size_t len)
{
	if (!buf || len == 0) {
		TLOG(KESTLOG_LEVEL_ERROR, "%s buf %p len %u", "get_backtrace", static_cast<void *>(buf),
		     static_cast<unsigned>(len));
		return buf;
	}
	void *frames[kMaxFrames];
	const int n = kest_backtrace_collect(frames, kMaxFrames);
	if (n <= 1) {
		buf[0] = '\0';
		return buf;
	}
	backtrace_to_string(frames + 1, static_cast<size_t>(n - 1), buf, len);
	return buf;
}

// ---- registry -------------------------------------------------------------

extern "C" void kest_registerThread(int threadKennung, uint32_t tick_interval)
{
	static const char fn[] = "kest_registerThread";
	if (init_local_data() != 0)
		return;

	const pid_t tid = self_tid();
	const kest_thread_info *row;
	if (threadKennung < 0 || threadKennung >= KEST_THREAD_IDS) {
		TLOG(KESTLOG_LEVEL_ERROR, "ungueltige ThreadKennung %d ", threadKennung);
		row = &thread_prio[0];
	} else {
		row = &thread_prio[threadKennung];
		if (!row->name) {
			TLOG(KESTLOG_LEVEL_ERROR, "%s: ThreadKennung %d - unvollstaendig initialisiert", fn, threadKennung);
			return;
		}
		char name[16];
		snprintf(name, sizeof name, "%s", row->name);
		prctl(PR_SET_NAME, name, 0, 0, 0);
	}

	int prio = row->prio;
	const bool realtime = row->schedArt == 1;
	if (realtime) {
		if (prio > 1) {
			TLOG(KESTLOG_LEVEL_ERROR, "ungueltige Prioritaet %d ", prio);
			prio = 0;
		}
		struct sched_param sp = {};
		sp.sched_priority = prio + 1;
		const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
		if (rc != 0)
			TLOG(KESTLOG_LEVEL_ERROR, "setsched returned %d", rc);
	} else {
		if (prio < -20 || prio > 19) {
			TLOG(KESTLOG_LEVEL_ERROR, "ungueltige Prioritaet %d ", prio);
			prio = 10;
		}
		// On Linux the nice value is per thread: PRIO_PROCESS with a
		// thread id changes only that thread.
		const int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), prio);
		if (rc != 0)
			TLOG(KESTLOG_LEVEL_INFO, "setsched returned %d -->exit", rc);
	}

	const bool stored = store_slot(*row, prio, tick_interval, tid);
	if (realtime)
		TLOG(KESTLOG_LEVEL_DEBUG, "Prozess[%u]: registriert Thread[%s] - Kennung[%d] auf REALTIME PRIO[%d] (%s)",
		     proc_id(), row->name, threadKennung, prio, stored ? "logged" : "not logged");
	else
		TLOG(KESTLOG_LEVEL_DEBUG, "Prozess[%u]: registriert Thread[%s] - Kennung[%d] auf PRIO[%d] (%s)", proc_id(),
		     row->name, threadKennung, prio, stored ? "logged" : "not logged");
#if defined(__GLIBC__)
	moncontrol(1);
#endif
}

extern "C" int32_t __kest_tickThread(pid_t thread_pid, uint32_t position)
{
	table_lock lock;
	const unsigned pid = proc_id();
	thread_data_s *s = find_slot(thread_pid);
	if (!s) {
		TLOG(KESTLOG_LEVEL_ERROR, "Prozess[%u]: THREAD[%u] angetickt, aber kein Intervall gesetzt!", pid,
		     static_cast<unsigned>(thread_pid));
		return -1;
	}
	s->lastTickPosition = position;
	if (s->health.tick_interval == 0) {
		TLOG(KESTLOG_LEVEL_ERROR, "Prozess[%u]: Thread[%s] angetickt, aber kein Intervall gesetzt!", pid,
		     s->ti.name ? s->ti.name : "");
		return -1;
	}
	struct timeval now;
	mono_now(&now);
	const long long elapsed = ms_between(s->health.last_tick, now);
	const long long remaining = static_cast<long long>(s->health.tick_interval) - elapsed;
	if (remaining < 0) {
		const kestlog_level_t lvl = s->health.ok ? KESTLOG_LEVEL_WARNING : KESTLOG_LEVEL_ERROR;
		TLOG(lvl, "Prozess[%u]: THREAD[%s] PID[%u] INTERVAL[%ums] %lums zu spaet getriggert", pid, s->ti.name,
		     static_cast<unsigned>(thread_pid), s->health.tick_interval, static_cast<unsigned long>(-remaining));
	} else {
		TLOG(KESTLOG_LEVEL_EDEBUG, "Prozess[%u]: THREAD[%s] PID[%u] INTERVAL[%ums] getriggered nach %lums - verbleibend %ldms",
		     pid, s->ti.name, static_cast<unsigned>(thread_pid), s->health.tick_interval,
		     static_cast<unsigned long>(elapsed), static_cast<long>(remaining));
	}
	s->health.last_tick = now;
	s->health.ok = true;
	return 0;
}

extern "C" int32_t kest_ThreadRegisterTimeoutCallback(kest_thread_to_cb_t to_cb)
{
	if (init_local_data() != 0)
		return -1;
	table_lock lock;
	registered_threads.to_cb = to_cb ? to_cb : default_timeout_cb;
	return 0;
}

extern "C" const char *kest_ThreadGetName(pid_t pid)
{
	static const char unknown[] = "unknown";
	registered_threads_s *rt = &registered_threads;
	table_lock lock;
	if (const thread_data_s *s = find_slot(pid))
		return s->ti.name ? s->ti.name : unknown;
	if (pid <= 0 || rt->td[0].pid != 0)
		return unknown;

	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/comm", static_cast<int>(getpid()), static_cast<int>(pid));
	FILE *f = fopen(path, "re");
	if (!f)
		return unknown;
	char line[255];
	const bool got = fgets(line, sizeof line, f) != nullptr;
	fclose(f);
	if (!got || line[0] == '\0')
		return unknown;
	line[strlen(line) - 1] = '\0';
	const char *copy = pooled_name(line);
	if (!copy)
		return unknown;
	thread_data_s &s = rt->td[0];
	s = thread_data_s{};
	s.ti = {0, kCachedNamePrio, copy};
	s.pid = pid;
	mono_now(&s.start_tv);
	s.health.ok = true;
	sort_slots();
	return copy;
}

extern "C" void kest_ThreadsPrint(void) { thread_logging(&registered_threads, true); }
extern "C" void kest_ThreadsCheck(void) { thread_logging(&registered_threads, false); }

extern "C" void registerBacktraceSignalHandler(kestlog_category_t c, kestlog_level_t loglevel)
{
	backtrace_logcat = c;
	backtrace_loglevel = loglevel;
	// One trace now, outside any signal: the unwinder sets itself up (and
	// may allocate) on first use, which must not happen in the handler.
	void *warm[2];
	kest_backtrace_collect(warm, 2);
	struct sigaction sa = {};
	sa.sa_handler = backtrace_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGQUIT, &sa, nullptr);
}

extern "C" int pthread_create_detach(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *),
				     void *arg)
{
	pthread_attr_t local;
	pthread_attr_t *use = attr;
	int previous = PTHREAD_CREATE_JOINABLE;
	if (!use) {
		pthread_attr_init(&local);
		use = &local;
	} else {
		pthread_attr_getdetachstate(attr, &previous);
	}
	pthread_attr_setdetachstate(use, PTHREAD_CREATE_DETACHED);
	const int rc = pthread_create(thread, use, start_routine, arg);
	if (rc != 0)
		*thread = 0;
	if (use == &local)
		pthread_attr_destroy(&local);
	else
		pthread_attr_setdetachstate(attr, previous);
	return rc;
}

extern "C" void kest_systemCall(char *arg)
{
	if (!arg)
		return;
	char *copy = strdup(arg);
	if (!copy)
		return;
	TLOG(KESTLOG_LEVEL_DEBUG, "Fuehre systemcall %s aus.", copy);
	pthread_t t;
	if (pthread_create_detach(&t, nullptr, system_call_thread, copy) != 0)
		free(copy);
}
