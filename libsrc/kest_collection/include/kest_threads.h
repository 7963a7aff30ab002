/*
 * kest_threads: the thread registry and watchdog of a process, thread-name
 * lookup, back traces as text, detached threads and background commands.
 *
 * A thread registers itself under a numeric identity (a row of thread_prio),
 * which sets its kernel name and its scheduling class and priority. A thread
 * registered with a tick interval must call kest_tickThread() at least that
 * often; a collector thread ("THREAD_GARBAGE", started with the first
 * registration) wakes every 20 s, drops ended threads from the table, writes
 * "/data/tmp/thread_dump_<pid>.txt" while "/data/tmp/thread_dump" exists (and
 * debug level is on for LCE_KEST_THREAD), and reports an overdue heartbeat
 * once, calling the timeout callback unless "/data/tmp/ignore_thread_watching"
 * exists.
 *
 * Back traces are lists of return addresses printed as "%p"; turning them
 * into symbols is left to the tools that read the log (addr2line against the
 * unstripped binary plus the process's load map).
 *
 * All log lines use category LCE_KEST_THREAD unless the caller chooses one.
 */
#ifndef KEST_THREADS_H
#define KEST_THREADS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "kestlog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kest_thread_info_s {
	uint8_t schedArt;	/* 1 = SCHED_FIFO, 0 = normal scheduling */
	int prio;		/* real-time priority index, or nice value */
	const char *name;	/* NULL: the identity cannot be registered */
} kest_thread_info;

/* Number of rows of thread_prio (identities 0 .. KEST_THREAD_IDS - 1);
 * row 0 is the fallback "unknown". */
#define KEST_THREAD_IDS 76
/* Slots of the registry table, the collector's own slot included. */
#define KEST_THREAD_SLOTS 75

extern const kest_thread_info thread_prio[KEST_THREAD_IDS];

typedef void (*kest_thread_to_cb_t)(int pid, int tid);

/* Registers the calling thread under threadKennung; tick_interval in ms,
 * 0 = no heartbeat supervision. Failures are logged; the thread then simply
 * is not supervised. */
void kest_registerThread(int threadKennung, uint32_t tick_interval);

/* Heartbeat of thread thread_pid (the caller's kernel thread id). position
 * is a free marker shown when the heartbeat is overdue. 0, or -1 when the
 * thread is not registered with an interval. */
int32_t __kest_tickThread(pid_t thread_pid, uint32_t position);
#define kest_tickThread() __kest_tickThread((pid_t)gettid(), (uint32_t)__LINE__)

/* Sets the timeout callback (NULL restores the default, which does nothing).
 * The callback runs on the collector thread. 0, or -1 when the collector
 * cannot be started. */
int32_t kest_ThreadRegisterTimeoutCallback(kest_thread_to_cb_t to_cb);

/* Name of thread pid of this process: its registered name, else its kernel
 * name (cached in the table until the thread ends), else "unknown". The text
 * stays valid while the thread lives, and beyond: the caller never frees it
 * and may still print it after the thread has ended. */
const char *kest_ThreadGetName(pid_t pid);

/* One collector pass now, with a forced dump to the dump file. A forced
 * pass reports overdue heartbeats but never calls the timeout callback. */
void kest_ThreadsPrint(void);
/* One collector pass now exactly as the collector makes it every 20 s:
 * dumps only on request, stops at the first overdue thread and calls the
 * timeout callback for it. */
void kest_ThreadsCheck(void);

/* Installs the SIGQUIT handler that logs the back trace of the receiving
 * thread with category c and level loglevel; the main thread forwards the
 * signal to every other thread of the process. */
void registerBacktraceSignalHandler(kestlog_category_t c, kestlog_level_t loglevel);

/* pthread_create() with a detached thread (attr may be NULL; it is not
 * changed). On failure *thread is 0 and the error is returned. */
int pthread_create_detach(pthread_t *thread, pthread_attr_t *attr,
			  void *(*start_routine)(void *), void *arg);

/* Runs the shell command arg with system() on a detached thread of its own
 * and returns at once. NULL does nothing. arg is copied. */
void kest_systemCall(char *arg);

/* The caller's back trace (up to 64 frames, without get_backtrace itself)
 * as "%p " addresses in buf, always terminated. Returns buf. */
char *get_backtrace(char *buf, size_t len);

/* Writes the addresses as "%p " into buf while they fit (an error is logged
 * when one does not); buf[len - 1] is always a terminator. */
void backtrace_to_string(void **btrace, size_t len_btrace, char *buf, size_t len);

/* Collects up to max return addresses of the calling thread, innermost
 * first, starting with the caller of this function. Returns the count. */
int kest_backtrace_collect(void **addrs, int max);

#ifdef __cplusplus
}
#endif

#endif /* KEST_THREADS_H */
