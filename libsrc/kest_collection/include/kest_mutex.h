/*
 * kest_mutex: a recursive-capable mutex that knows its holder, and the
 * process-wide lock manager that finds deadlocks and slow locks.
 *
 * The wrapper always sits on a *normal* (non-recursive) POSIX mutex and does
 * recursion itself, so it knows at every moment which kernel thread holds it
 * and how deep. Misuse (relocking a non-recursive mutex, unlocking a mutex
 * the caller does not hold, waiting on a condition with a recursive mutex or
 * without holding it) is refused with an error line and a back trace in
 * category LCE_LAUFZEIT instead of hanging or corrupting the lock.
 *
 * Diagnostics are on for a mutex while the manager tracks it (is_watched), or
 * whenever the debug level is active for LCE_LAUFZEIT or LCE_MUTEX. Then the
 * manager records waiters and holders (64 entries, allocated once), reports a
 * wait-for cycle before the waiting thread blocks, and reports waits above
 * 50 ms and hold times above 100 ms at debug level.
 *
 * Every call passes the caller's name and line (pAufrufer, line) so reports
 * point at code; KEST_MUTEX_LOCK() and friends below fill them in.
 *
 * Thread ids in this interface are kernel thread ids (gettid), except the
 * manager's thread_id arguments, which are POSIX thread handles.
 */
#ifndef KEST_MUTEX_H
#define KEST_MUTEX_H

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kest_mutex_s {
	pthread_mutex_t mutex;		/* always PTHREAD_MUTEX_NORMAL underneath */
	const char *created_by;		/* caller name at creation */
	unsigned created_in_line;
	int lockcnt;			/* depth of tracked acquisitions */
	pid_t owner;			/* creator, then holder of the last tracked acquisition */
	const char *locked_by;		/* caller of the last tracked acquisition */
	unsigned locked_in_line;
	struct timeval t;		/* monotonic time of last tracked acquire/release */
	unsigned is_watched;		/* 1 while the manager tracks a holder */
	int recursive;			/* created from a PTHREAD_MUTEX_RECURSIVE attribute */
	pid_t locked_tid;		/* kernel thread id of the holder, 0 when free */
	unsigned locked_count;		/* recursion depth of the holder */
} kest_mutex_t;

/* Result of kest_mutex_lock() when a non-recursive mutex is relocked by its
 * holder (EDEADLK on Linux). */
#define KEST_MUTEX_ALREADY_HELD 35

/* attr may be NULL. A recursive attr is honoured by the wrapper; note that
 * the attribute object is changed to PTHREAD_MUTEX_NORMAL on the way.
 * Returns the result of pthread_mutex_init(). */
int kest_mutex_init(kest_mutex_t *pl, pthread_mutexattr_t *attr, const char *pAufrufer,
		    unsigned line);

/* 0; KEST_MUTEX_ALREADY_HELD (35) when the caller already holds a
 * non-recursive mutex (nothing blocks); or the POSIX error. */
int kest_mutex_lock(kest_mutex_t *pl, const char *pAufrufer, unsigned line);

/* 0; EBUSY (held by another thread, or a non-recursive mutex held by the
 * caller, which is also logged); or the POSIX error. */
int kest_mutex_trylock(kest_mutex_t *pl, const char *pAufrufer, unsigned line);

/* 0; 1 when the caller does not hold the mutex or the depth is inconsistent
 * (logged, the mutex is left as it is); or the POSIX error. */
int kest_mutex_unlock(kest_mutex_t *pl, const char *pAufrufer, unsigned line);

/* Result of pthread_mutex_destroy(); the mutex must be free. */
int kest_mutex_destroy(kest_mutex_t *pl);

/* Waits on cond with pl held exactly once by the caller. t (absolute, in the
 * clock of cond) may be NULL for no time limit. Returns the wait's result
 * (0, ETIMEDOUT, ...), 22 for a recursive mutex or 1 when the caller does
 * not hold pl; in those two cases nothing waits. */
int kest_cond_timedwait(pthread_cond_t *cond, kest_mutex_t *pl, const struct timespec *t,
			const char *pAufrufer, unsigned line);
int kest_cond_wait(pthread_cond_t *cond, kest_mutex_t *pl, const char *pAufrufer,
		   unsigned line);

/* ---- lock manager ----------------------------------------------------- */

typedef enum {
	MM_WAITING = 0,
	MM_LOCKED = 1
} mutex_mgr_list_t;

typedef void (*kest_mutex_deadlock_cb_t)(void);

/* Sets the manager up once per process (concurrent first callers wait).
 * cb, called after each detected deadlock, may be NULL; only the first
 * successful call stores it. Returns 1 when ready, 0 on failure. */
int kest_mutex_mgr_check_init(kest_mutex_deadlock_cb_t cb);

/* Records that thread_id waits for (MM_WAITING) or holds (MM_LOCKED) mutex.
 * For MM_WAITING the deadlock check runs before returning, so a cycle is
 * reported while the caller has not blocked yet. */
void kest_mutex_mgr_add(mutex_mgr_list_t type, kest_mutex_t *mutex, pthread_t thread_id,
			const char *fn, unsigned line);
void kest_mutex_mgr_remove(mutex_mgr_list_t type, kest_mutex_t *mutex, pthread_t thread_id);
/* Logs every waiting and holding entry (error level). */
void kest_mutex_mgr_show_all(void);

/* Bookkeeping after a tracked acquisition/release; called by the functions
 * above. t_before is the monotonic time the wait started, NULL when there
 * was no wait. */
void kest_mutex_lock_aquired(kest_mutex_t *pl, const struct timeval *t_before,
			     const char *pAufrufer, unsigned line);
void kest_mutex_lock_released(kest_mutex_t *pl, const char *pAufrufer, unsigned line);

/* ---- call-site helpers ------------------------------------------------ */

#define KEST_MUTEX_INIT(pl, attr) kest_mutex_init((pl), (attr), __func__, __LINE__)
#define KEST_MUTEX_LOCK(pl) kest_mutex_lock((pl), __func__, __LINE__)
#define KEST_MUTEX_TRYLOCK(pl) kest_mutex_trylock((pl), __func__, __LINE__)
#define KEST_MUTEX_UNLOCK(pl) kest_mutex_unlock((pl), __func__, __LINE__)
#define KEST_COND_WAIT(cond, pl) kest_cond_wait((cond), (pl), __func__, __LINE__)
#define KEST_COND_TIMEDWAIT(cond, pl, t) kest_cond_timedwait((cond), (pl), (t), __func__, __LINE__)

#ifdef __cplusplus
}

/* Scoped holder for C++ callers: locks in the constructor, unlocks in the
 * destructor. Check locked() when the lock may be refused. */
class kest_mutex_guard {
public:
	kest_mutex_guard(kest_mutex_t *pl, const char *pAufrufer, unsigned line) noexcept
		: pl_(pl), fn_(pAufrufer), line_(line), rc_(kest_mutex_lock(pl, pAufrufer, line))
	{
	}
	~kest_mutex_guard()
	{
		if (rc_ == 0)
			kest_mutex_unlock(pl_, fn_, line_);
	}
	kest_mutex_guard(const kest_mutex_guard &) = delete;
	kest_mutex_guard &operator=(const kest_mutex_guard &) = delete;
	[[nodiscard]] bool locked() const noexcept { return rc_ == 0; }
	[[nodiscard]] int result() const noexcept { return rc_; }

private:
	kest_mutex_t *pl_;
	const char *fn_;
	unsigned line_;
	int rc_;
};
#endif

#endif /* KEST_MUTEX_H */
