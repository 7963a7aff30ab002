// Recursive-capable mutex with holder tracking, and the lock manager.
//
// Field access rules (they are what keeps this TSan-clean without changing
// the fixed struct layout):
//  - locked_tid, locked_count and is_watched are read by threads that do not
//    hold the mutex (the "do I hold it?" test, the diagnostics test), so they
//    are accessed with relaxed atomics. A thread reading its own id back from
//    locked_tid can only see its own earlier store, which is what makes the
//    unlocked test correct.
//  - owner, locked_by, locked_in_line and t are written by the holder only;
//    the manager reads locked_by/locked_in_line of *other* threads' mutexes
//    while reporting, so those two use relaxed atomics as well.
//  - lockcnt is touched only by the holder.

#include "kest_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "kest_threads.h"
#include "kestlog.h"

#define MLOG(level, ...) KESTLOG_GUARDED(LCE_LAUFZEIT, (level), 0, __VA_ARGS__)
#define MLOG_BT(level, ...) KESTLOG_GUARDED(LCE_LAUFZEIT, (level), KESTLOG_FLAG_SPECIAL, __VA_ARGS__)

namespace {

constexpr int64_t kLongWaitUs = 50000;
constexpr int64_t kLongHoldUs = 100000;
constexpr int kPoolEntries = 64;
constexpr int kEntryFrames = 8;
constexpr size_t kBacktraceText = 4096;

template <typename T> inline T ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <typename T, typename U> inline void st(T &v, U x) { __atomic_store_n(&v, static_cast<T>(x), __ATOMIC_RELAXED); }

// The kernel thread id is asked once per thread and kept: a syscall on every
// lock and unlock would cost more than the lock itself. A forked child has a
// new id, so the forking thread's cached value is dropped in the child.
// initial-exec: the library is linked into programs, and the default model
// of position-independent code would cost a __tls_get_addr call per access.
__attribute__((tls_model("initial-exec"))) thread_local pid_t t_tid = 0;
pthread_once_t tid_once = PTHREAD_ONCE_INIT;

void tid_after_fork() { t_tid = 0; }
void tid_register_atfork() { pthread_atfork(nullptr, nullptr, tid_after_fork); }

inline pid_t self_tid()
{
	if (__builtin_expect(t_tid == 0, 0)) {
		pthread_once(&tid_once, tid_register_atfork);
		t_tid = static_cast<pid_t>(syscall(SYS_gettid));
	}
	return t_tid;
}

inline void mono_now(struct timeval *tv)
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

inline int64_t diff_us(const struct timeval &later, const struct timeval &earlier)
{
	return (static_cast<int64_t>(later.tv_sec) - earlier.tv_sec) * 1000000 +
	       (static_cast<int64_t>(later.tv_usec) - earlier.tv_usec);
}

inline const char *txt(const char *s) { return s ? s : "(null)"; }

inline bool diagnostics_on(const kest_mutex_t *pl)
{
	return ld(pl->is_watched) || kestlog_level_is_active(&kestlog_level_mem, LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG) ||
	       kestlog_level_is_active(&kestlog_level_mem, LCE_MUTEX, KESTLOG_LEVEL_DEBUG);
}

// The same question on every lock, without a call: both levels are read
// straight from the table, as two calls into the logging client cost more
// than the pthread mutex underneath. A table that is not set up yet sends
// the caller to the slow path, which asks diagnostics_on().
inline bool diagnostics_maybe_on(const kest_mutex_t *pl)
{
	const int32_t *map = kestlog_level_map_if_set_up();
	if (ld(pl->is_watched) || map == nullptr)
		return true;
	// Three independent loads and no branch on their values: the locked
	// instruction of the mutex underneath waits until they are resolved.
	const int32_t other = ld(map[LCE_OTHER]);
	int32_t a = ld(map[LCE_LAUFZEIT]);
	int32_t b = ld(map[LCE_MUTEX]);
	a = a == KESTLOG_LEVEL_NONE ? other : a;
	b = b == KESTLOG_LEVEL_NONE ? other : b;
	return (a >= KESTLOG_LEVEL_DEBUG) | (b >= KESTLOG_LEVEL_DEBUG);
}

void log_backtrace()
{
	if (!kestlog_level_is_active(&kestlog_level_mem, LCE_LAUFZEIT, KESTLOG_LEVEL_ERROR))
		return;
	char bt[kBacktraceText];
	get_backtrace(bt, sizeof bt);
	kestlog_message(LCE_LAUFZEIT, KESTLOG_LEVEL_ERROR, KESTLOG_FLAG_SPECIAL, "Backtrace: %s", bt);
}

// ---- lock manager -------------------------------------------------------

enum mm_state : int { MM_NOT_INITIALIZED = 0, MM_INITIALIZING = 1, MM_READY = 2 };

struct mm_entry_t {
	mm_entry_t *next;
	pthread_t thread_id;
	kest_mutex_t *mutex;
	const char *fn;
	unsigned line;
	void *backtrace[kEntryFrames];
	int num_backtrace;
};

struct mutex_mgr_t {
	std::atomic<int> state{MM_NOT_INITIALIZED};
	pthread_mutex_t mutex;
	mm_entry_t *unused = nullptr;
	mm_entry_t *waiting = nullptr;
	mm_entry_t *locked = nullptr;
	kest_mutex_deadlock_cb_t deadlock_cb = nullptr;
	bool list_too_small_reported = false;
};

mutex_mgr_t mm;

// First line of /proc/<pid>/cmdline: argv[0], since the arguments are
// separated by NUL bytes.
const char *process_name(char *buf, size_t len)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
	buf[0] = '\0';
	FILE *f = fopen(path, "re");
	if (f) {
		if (!fgets(buf, static_cast<int>(len), f))
			buf[0] = '\0';
		fclose(f);
	}
	buf[strcspn(buf, "\n")] = '\0';
	return buf;
}

bool mm_params_ok(const char *fn, int type, const kest_mutex_t *mutex)
{
	if (type > MM_LOCKED || type < 0 || !mutex) {
		MLOG(KESTLOG_LEVEL_ERROR, "%s type 0x%x mutex %p Parameter ungueltig", fn,
		     static_cast<unsigned>(type), static_cast<const void *>(mutex));
		return false;
	}
	return true;
}

mm_entry_t *find_locked(kest_mutex_t *m)
{
	for (mm_entry_t *e = mm.locked; e; e = e->next)
		if (e->mutex == m)
			return e;
	return nullptr;
}

mm_entry_t *find_waiting(pthread_t t)
{
	for (mm_entry_t *e = mm.waiting; e; e = e->next)
		if (pthread_equal(e->thread_id, t))
			return e;
	return nullptr;
}

void entry_stack_text(const mm_entry_t *e, char *buf, size_t len)
{
	buf[0] = '\0';
	if (e->num_backtrace > 0)
		backtrace_to_string(const_cast<void **>(e->backtrace), static_cast<size_t>(e->num_backtrace), buf, len);
}

// Called with mm.mutex held, right after e was put on the waiting list.
// Returns the chain length of a cycle through e's thread, 0 when none.
unsigned detect_deadlock(mm_entry_t *e)
{
	unsigned n_waiting = 0;
	for (mm_entry_t *w = mm.waiting; w; w = w->next)
		++n_waiting;

	unsigned chain = 0;
	const mm_entry_t *cur = e;
	// Bounded by the number of waiters: a cycle among other threads that
	// does not pass through e must not keep this walk going for ever.
	for (unsigned visited = 0; visited < n_waiting; ++visited) {
		const mm_entry_t *holder = find_locked(cur->mutex);
		if (!holder)
			return 0;
		const mm_entry_t *next = find_waiting(holder->thread_id);
		if (!next)
			return 0;
		++chain;
		if (pthread_equal(holder->thread_id, e->thread_id))
			return chain;
		cur = next;
	}
	return 0;
}

void report_deadlock(mm_entry_t *e, unsigned chain)
{
	static const char fn[] = "kest_mutex_mgr_detect_deadlock";
	char name[256];
	MLOG(KESTLOG_LEVEL_ERROR, "%s Deadlock zwischen %u Threads in Prozess %s (%d) erkannt", fn, chain,
	     process_name(name, sizeof name), static_cast<int>(getpid()));
	const mm_entry_t *w = e;
	for (unsigned i = 0; i < chain && w; ++i) {
		const kest_mutex_t *m = w->mutex;
		char stack[kEntryFrames * 20 + 1];
		entry_stack_text(w, stack, sizeof stack);
		MLOG_BT(KESTLOG_LEVEL_ERROR, "%s Thread %lu wartet in %s(%u) auf Mutex erzeugt von %s(%u) gehalten von %s(%u) %s %s",
			fn, static_cast<unsigned long>(w->thread_id), txt(w->fn), w->line, txt(m->created_by),
			m->created_in_line, txt(ld(m->locked_by)), ld(m->locked_in_line),
			stack[0] ? "Stack: " : "", stack);
		const mm_entry_t *holder = find_locked(w->mutex);
		w = holder ? find_waiting(holder->thread_id) : nullptr;
	}
}

} // namespace

// ---- mutex operations ---------------------------------------------------

extern "C" int kest_mutex_init(kest_mutex_t *pl, pthread_mutexattr_t *attr, const char *pAufrufer,
			       unsigned line)
{
	pl->recursive = 0;
	if (attr) {
		int type = PTHREAD_MUTEX_NORMAL;
		if (pthread_mutexattr_gettype(attr, &type) != 0) {
			MLOG(KESTLOG_LEVEL_ERROR, "Could not get mutex type, default to non-recursive");
		} else if (type == PTHREAD_MUTEX_RECURSIVE) {
			pl->recursive = 1;
			// The wrapper does the recursion; underneath it must be a
			// plain mutex so that a second lock by anyone blocks.
			pthread_mutexattr_settype(attr, PTHREAD_MUTEX_NORMAL);
		}
	}
	int rc = pthread_mutex_init(&pl->mutex, attr);
	pl->created_by = pAufrufer;
	pl->created_in_line = line;
	pl->owner = self_tid();
	pl->lockcnt = 0;
	pl->locked_by = nullptr;
	pl->locked_in_line = 0;
	pl->t.tv_sec = 0;
	pl->t.tv_usec = 0;
	pl->is_watched = 0;
	pl->locked_tid = 0;
	pl->locked_count = 0;
	return rc;
}

// The refusals and the tracked path live out of line, so that the plain
// lock and unlock stay small: no logging frame to set up on every call.
namespace {

__attribute__((noinline, cold)) int refuse_relock(kest_mutex_t *pl, pid_t me, int rc, bool decimal_line)
{
	if (decimal_line)
		MLOG(KESTLOG_LEVEL_ERROR, "Thread %d(%s) is trying to lock already held mutex (%s:%d)", me,
		     kest_ThreadGetName(me), txt(pl->created_by), static_cast<int>(pl->created_in_line));
	else
		MLOG(KESTLOG_LEVEL_ERROR, "Thread %d(%s) is trying to lock already held mutex (%s:%u)", me,
		     kest_ThreadGetName(me), txt(pl->created_by), pl->created_in_line);
	log_backtrace();
	return rc;
}

__attribute__((noinline)) int lock_tracked(kest_mutex_t *pl, pid_t me, const char *pAufrufer, unsigned line)
{
	struct timeval t_before;
	mono_now(&t_before);
	kest_mutex_mgr_add(MM_WAITING, pl, pthread_self(), pAufrufer, line);
	const int rc = pthread_mutex_lock(&pl->mutex);
	kest_mutex_mgr_remove(MM_WAITING, pl, pthread_self());
	if (rc != 0)
		return rc;
	st(pl->locked_tid, me);
	st(pl->locked_count, 1u);
	kest_mutex_lock_aquired(pl, &t_before, pAufrufer, line);
	return 0;
}

__attribute__((noinline, cold)) int unlock_failed(pid_t me, int rc)
{
	MLOG(KESTLOG_LEVEL_ERROR, "Thread %d(%s) is failed to unlock mutex, retval=%d", me, kest_ThreadGetName(me), rc);
	return rc;
}

__attribute__((noinline, cold)) int refuse_unlock(kest_mutex_t *pl, pid_t me, pid_t holder, unsigned count)
{
	if (holder == me)
		MLOG(KESTLOG_LEVEL_ERROR,
		     "Thread %d is trying to unlock mutex(%s:%d) with lock count %d which is not recursive. This is a bug.",
		     me, txt(pl->created_by), static_cast<int>(pl->created_in_line), static_cast<int>(count));
	else
		MLOG(KESTLOG_LEVEL_ERROR, "Thread %d(%s) is trying to unlock mutex(%s:%u) locked by %d(%s)", me,
		     kest_ThreadGetName(me), txt(pl->created_by), pl->created_in_line, holder,
		     kest_ThreadGetName(holder));
	log_backtrace();
	return 1;
}

// The held-already and tracked cases of kest_mutex_lock.
__attribute__((noinline)) int lock_slow(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	const pid_t me = self_tid();
	if (ld(pl->locked_tid) == me) {
		if (!pl->recursive)
			return refuse_relock(pl, me, KEST_MUTEX_ALREADY_HELD, false);
		st(pl->locked_count, pl->locked_count + 1);
		if (diagnostics_on(pl))
			kest_mutex_lock_aquired(pl, nullptr, pAufrufer, line);
		return 0;
	}
	if (diagnostics_on(pl))
		return lock_tracked(pl, me, pAufrufer, line);
	const int rc = pthread_mutex_lock(&pl->mutex);
	if (rc != 0)
		return rc;
	st(pl->locked_tid, me);
	st(pl->locked_count, 1u);
	return 0;
}

} // namespace

// The plain lock and unlock are what every caller pays, so their fast paths
// keep nothing but the mutex live across the call into the C library (each
// further value is a register to save and restore, which with two calls per
// lock and unlock cost a third of the whole). Everything else is out of line.
// A thread's first lock or unlock (t_tid still 0) takes the slow path,
// which asks the kernel for the id.
extern "C" int kest_mutex_lock(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	const pid_t me = t_tid;
	if (__builtin_expect(me == 0 || ld(pl->locked_tid) == me || diagnostics_maybe_on(pl), 0))
		return lock_slow(pl, pAufrufer, line);
	const int rc = pthread_mutex_lock(&pl->mutex);
	if (__builtin_expect(rc != 0, 0))
		return rc;
	st(pl->locked_tid, t_tid);
	st(pl->locked_count, 1u);
	return 0;
}

extern "C" int kest_mutex_trylock(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	const pid_t me = self_tid();
	int rc = pthread_mutex_trylock(&pl->mutex);
	if (rc == 0) {
		st(pl->locked_tid, me);
		st(pl->locked_count, 1u);
		if (diagnostics_on(pl))
			kest_mutex_lock_aquired(pl, nullptr, pAufrufer, line);
		return 0;
	}
	if (rc == EBUSY && ld(pl->locked_tid) == me) {
		if (!pl->recursive)
			return refuse_relock(pl, me, EBUSY, true);
		st(pl->locked_count, pl->locked_count + 1);
		if (diagnostics_on(pl))
			kest_mutex_lock_aquired(pl, nullptr, pAufrufer, line);
		return 0;
	}
	return rc;
}

namespace {

// Every case of kest_mutex_unlock but the last release of an untracked hold.
__attribute__((noinline)) int unlock_slow(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	const pid_t me = self_tid();
	const pid_t holder = ld(pl->locked_tid);
	if (holder != me)
		return refuse_unlock(pl, me, holder, 0);
	const unsigned count = ld(pl->locked_count);
	if (count == 1) {
		if (ld(pl->is_watched))
			kest_mutex_lock_released(pl, pAufrufer, line);
		st(pl->locked_count, 0u);
		st(pl->locked_tid, 0);
		const int rc = pthread_mutex_unlock(&pl->mutex);
		return rc == 0 ? 0 : unlock_failed(me, rc);
	}
	if (count > 1 && pl->recursive) {
		if (ld(pl->is_watched))
			kest_mutex_lock_released(pl, pAufrufer, line);
		st(pl->locked_count, count - 1);
		return 0;
	}
	return refuse_unlock(pl, me, holder, count);
}

} // namespace

extern "C" int kest_mutex_unlock(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	const pid_t me = t_tid;
	if (__builtin_expect(me == 0 || ld(pl->locked_tid) != me || ld(pl->locked_count) != 1 || ld(pl->is_watched),
			     0))
		return unlock_slow(pl, pAufrufer, line);
	st(pl->locked_count, 0u);
	st(pl->locked_tid, 0);
	const int rc = pthread_mutex_unlock(&pl->mutex);
	return __builtin_expect(rc == 0, 1) ? 0 : unlock_failed(t_tid, rc);
}

extern "C" int kest_mutex_destroy(kest_mutex_t *pl) { return pthread_mutex_destroy(&pl->mutex); }

extern "C" int kest_cond_timedwait(pthread_cond_t *cond, kest_mutex_t *pl, const struct timespec *t,
				   const char *pAufrufer, unsigned line)
{
	const pid_t me = self_tid();
	if (pl->recursive) {
		// A wait releases one level only; with recursion the mutex would
		// stay held across the wait and the signaller would hang.
		MLOG(KESTLOG_LEVEL_ERROR, "Thread %d(%s) is trying to wait on condition object with a recursive mutex", me,
		     kest_ThreadGetName(me));
		return EINVAL;
	}
	const pid_t holder = ld(pl->locked_tid);
	if (holder != me) {
		MLOG(KESTLOG_LEVEL_ERROR,
		     "Thread %d(%s) is trying to wait on condition object but does not own mutex locked by %d(%s)", me,
		     kest_ThreadGetName(me), holder, kest_ThreadGetName(holder));
		log_backtrace();
		return 1;
	}
	st(pl->locked_count, 0u);
	st(pl->locked_tid, 0);
	const bool watched = ld(pl->is_watched) != 0;
	if (watched)
		kest_mutex_lock_released(pl, pAufrufer, line);
	int rc = t ? pthread_cond_timedwait(cond, &pl->mutex, t) : pthread_cond_wait(cond, &pl->mutex);
	st(pl->locked_tid, me);
	st(pl->locked_count, 1u);
	if (watched || diagnostics_on(pl))
		kest_mutex_lock_aquired(pl, nullptr, pAufrufer, line);
	return rc;
}

extern "C" int kest_cond_wait(pthread_cond_t *cond, kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	return kest_cond_timedwait(cond, pl, nullptr, pAufrufer, line);
}

// ---- tracked acquisition and release ------------------------------------

extern "C" void kest_mutex_lock_aquired(kest_mutex_t *pl, const struct timeval *t_before, const char *pAufrufer,
					unsigned line)
{
	st(pl->is_watched, 1u);
	if (++pl->lockcnt > 1)
		return;
	struct timeval now;
	mono_now(&now);
	const pid_t me = self_tid();
	if (t_before) {
		const int64_t waited = diff_us(now, *t_before);
		if (waited > kLongWaitUs)
			MLOG(KESTLOG_LEVEL_DEBUG,
			     "%s[%p, %s, %d] locked_by(%d,%s,%s,%d) locked_prev(%d,%s,%s,%d,freed@%06d) waiting t=%dmS!",
			     "kest_mutex_lock_aquired", static_cast<void *>(pl), txt(pl->created_by),
			     static_cast<int>(pl->created_in_line), me, kest_ThreadGetName(me), txt(pAufrufer),
			     static_cast<int>(line), pl->owner, kest_ThreadGetName(pl->owner), txt(pl->locked_by),
			     static_cast<int>(pl->locked_in_line), static_cast<int>(pl->t.tv_usec),
			     static_cast<int>(waited / 1000));
	}
	pl->owner = me;
	st(pl->locked_by, pAufrufer);
	st(pl->locked_in_line, line);
	pl->t = now;
	kest_mutex_mgr_add(MM_LOCKED, pl, pthread_self(), pAufrufer, line);
}

extern "C" void kest_mutex_lock_released(kest_mutex_t *pl, const char *pAufrufer, unsigned line)
{
	static const char fn[] = "kest_mutex_lock_released";
	if (pl->lockcnt > 0) {
		if (--pl->lockcnt > 0)
			return;
		kest_mutex_mgr_remove(MM_LOCKED, pl, pthread_self());
		st(pl->is_watched, 0u);
		struct timeval now;
		mono_now(&now);
		const int64_t held = diff_us(now, pl->t);
		if (held > kLongHoldUs)
			MLOG(KESTLOG_LEVEL_DEBUG, "%s[%p, %s, %d] released_by(%s,%d) locked_by(%d,%s,%s,%d) held t=%dmS!", fn,
			     static_cast<void *>(pl), txt(pl->created_by), static_cast<int>(pl->created_in_line),
			     txt(pAufrufer), static_cast<int>(line), pl->owner, kest_ThreadGetName(pl->owner),
			     txt(pl->locked_by), static_cast<int>(pl->locked_in_line), static_cast<int>(held / 1000));
		pl->t = now;
		return;
	}
	MLOG(KESTLOG_LEVEL_ERROR, "%s[%p, %s, %d] released_by(%s,%d) locked_by(%d,%s,%s,%d) Lock Cnt Error", fn,
	     static_cast<void *>(pl), txt(pl->created_by), static_cast<int>(pl->created_in_line), txt(pAufrufer),
	     static_cast<int>(line), pl->owner, kest_ThreadGetName(pl->owner), txt(pl->locked_by),
	     static_cast<int>(pl->locked_in_line));
	if (kestlog_level_is_active(&kestlog_level_mem, LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG)) {
		void *frames[kEntryFrames];
		const int n = kest_backtrace_collect(frames, kEntryFrames);
		for (int i = 0; i < n; ++i)
			kestlog_message(LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG, KESTLOG_FLAG_SPECIAL, "   + %p", frames[i]);
	}
	st(pl->is_watched, 0u);
}

// ---- lock manager -------------------------------------------------------

extern "C" int kest_mutex_mgr_check_init(kest_mutex_deadlock_cb_t cb)
{
	static const char fn[] = "kest_mutex_mgr_check_init";
	for (;;) {
		int s = mm.state.load(std::memory_order_acquire);
		if (s == MM_READY)
			return 1;
		if (s == MM_INITIALIZING) {
			usleep(20000);
			continue;
		}
		if (mm.state.compare_exchange_weak(s, MM_INITIALIZING, std::memory_order_acq_rel))
			break;
	}

	char name[256];
	int rc = pthread_mutex_init(&mm.mutex, nullptr);
	if (rc != 0) {
		MLOG(KESTLOG_LEVEL_ERROR, "%s ret %d beim Initialisieren des Mutex fuer Prozess %s(%d)", fn, rc,
		     process_name(name, sizeof name), static_cast<int>(getpid()));
		mm.state.store(MM_NOT_INITIALIZED, std::memory_order_release);
		return 0;
	}
	rc = pthread_mutex_lock(&mm.mutex);
	if (rc != 0) {
		MLOG(KESTLOG_LEVEL_ERROR, "%s ret %d beim Locken des Mutex fuer Prozess %s(%d)", fn, rc,
		     process_name(name, sizeof name), static_cast<int>(getpid()));
		pthread_mutex_destroy(&mm.mutex);
		mm.state.store(MM_NOT_INITIALIZED, std::memory_order_release);
		return 0;
	}
	mm.unused = mm.waiting = mm.locked = nullptr;
	mm.deadlock_cb = cb;
	// The pool is allocated once and never given back: tracking must not
	// allocate while threads are taking locks.
	mm_entry_t *pool = new (std::nothrow) mm_entry_t[kPoolEntries];
	if (!pool) {
		MLOG(KESTLOG_LEVEL_ERROR, "%s Prozess %s(%d) konnte keinen Speicher allozieren", fn,
		     process_name(name, sizeof name), static_cast<int>(getpid()));
		pthread_mutex_unlock(&mm.mutex);
		pthread_mutex_destroy(&mm.mutex);
		mm.state.store(MM_NOT_INITIALIZED, std::memory_order_release);
		return 0;
	}
	for (int i = 0; i < kPoolEntries; ++i) {
		pool[i] = mm_entry_t{};
		pool[i].next = mm.unused;
		mm.unused = &pool[i];
	}
	mm.list_too_small_reported = false;
	mm.state.store(MM_READY, std::memory_order_release);
	pthread_mutex_unlock(&mm.mutex);
	return 1;
}

extern "C" void kest_mutex_mgr_add(mutex_mgr_list_t type, kest_mutex_t *mutex, pthread_t thread_id, const char *fn,
				   unsigned line)
{
	static const char me[] = "kest_mutex_mgr_add";
	if (!mm_params_ok(me, type, mutex))
		return;
	if (!kest_mutex_mgr_check_init(nullptr)) {
		MLOG(KESTLOG_LEVEL_ERROR, "%s Fehler beim Initialisieren des Mutex-Managers", me);
		return;
	}
	// Collected before taking the manager lock: unwinding is slow and the
	// manager lock is shared by every tracked lock in the process.
	void *frames[kEntryFrames + 1];
	int nframes = 0;
	if (type == MM_WAITING)
		nframes = kest_backtrace_collect(frames, kEntryFrames + 1);

	pthread_mutex_lock(&mm.mutex);
	mm_entry_t *e = mm.unused;
	if (!e) {
		const bool report = !mm.list_too_small_reported;
		mm.list_too_small_reported = true;
		pthread_mutex_unlock(&mm.mutex);
		if (report) {
			char name[256];
			MLOG(KESTLOG_LEVEL_ERROR, "%s Prozess %s(%d) zu wenig Listen-Eintraege", me,
			     process_name(name, sizeof name), static_cast<int>(getpid()));
		}
		return;
	}
	mm.unused = e->next;
	e->thread_id = thread_id;
	e->mutex = mutex;
	e->fn = fn;
	e->line = line;
	e->num_backtrace = 0;
	if (nframes > 1) {
		// Frame 0 is this function.
		e->num_backtrace = nframes - 1;
		memcpy(e->backtrace, frames + 1, sizeof(void *) * static_cast<size_t>(e->num_backtrace));
	}
	mm_entry_t **head = type == MM_WAITING ? &mm.waiting : &mm.locked;
	e->next = *head;
	*head = e;

	unsigned chain = 0;
	if (type == MM_WAITING) {
		chain = detect_deadlock(e);
		if (chain)
			report_deadlock(e, chain);
	}
	kest_mutex_deadlock_cb_t cb = mm.deadlock_cb;
	pthread_mutex_unlock(&mm.mutex);
	if (chain && cb)
		cb();
}

extern "C" void kest_mutex_mgr_remove(mutex_mgr_list_t type, kest_mutex_t *mutex, pthread_t thread_id)
{
	if (!mm_params_ok("kest_mutex_mgr_remove", type, mutex))
		return;
	if (mm.state.load(std::memory_order_acquire) != MM_READY)
		return;
	pthread_mutex_lock(&mm.mutex);
	mm_entry_t **head = type == MM_WAITING ? &mm.waiting : &mm.locked;
	for (mm_entry_t **pp = head; *pp; pp = &(*pp)->next) {
		mm_entry_t *e = *pp;
		if (e->mutex == mutex && pthread_equal(e->thread_id, thread_id)) {
			*pp = e->next;
			e->next = mm.unused;
			mm.unused = e;
			break;
		}
	}
	pthread_mutex_unlock(&mm.mutex);
}

extern "C" void kest_mutex_mgr_show_all(void)
{
	static const char fn[] = "kest_mutex_mgr_show_all";
	if (mm.state.load(std::memory_order_acquire) != MM_READY)
		return;
	pthread_mutex_lock(&mm.mutex);
	for (const mm_entry_t *e = mm.waiting; e; e = e->next) {
		const kest_mutex_t *m = e->mutex;
		char stack[kEntryFrames * 20 + 1];
		entry_stack_text(e, stack, sizeof stack);
		MLOG_BT(KESTLOG_LEVEL_ERROR, "%s Thread %ld wartet in %s(%u) auf Mutex gehalten von %s(%u) erzeugt von %s(%u) %s %s",
			fn, static_cast<long>(e->thread_id), txt(e->fn), e->line, txt(ld(m->locked_by)),
			ld(m->locked_in_line), txt(m->created_by), m->created_in_line, stack[0] ? "Stack: " : "", stack);
	}
	for (const mm_entry_t *e = mm.locked; e; e = e->next) {
		const kest_mutex_t *m = e->mutex;
		MLOG(KESTLOG_LEVEL_ERROR, "%s Thread %ld haelt Mutex in %s(%u) erzeugt von %s(%u)", fn,
		     static_cast<long>(e->thread_id), txt(e->fn), e->line, txt(m->created_by), m->created_in_line);
	}
	pthread_mutex_unlock(&mm.mutex);
}
