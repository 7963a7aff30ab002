/*
 * kest_inotify: tells a program when one of a fixed list of files is
 * written, created or deleted.
 *
 * Each file is watched itself (IN_CLOSE_WRITE) and through the directory
 * that holds it (IN_CREATE | IN_DELETE), so a file that does not exist yet,
 * or that is deleted and created again, is still followed. After such a
 * re-creation the file is watched for IN_MODIFY, so every write is reported
 * from then on, not only the closing one.
 *
 * The watch table belongs to the caller: an array of inotify_watch ended by
 * an entry whose filename is NULL; every filename is an absolute path. This
 * unit updates file_wd in place. The callback receives the table entry's own
 * filename pointer.
 *
 * Two ways to run it: from the caller's poll loop (inotify_setup_watches,
 * read the descriptor after POLLIN, inotify_parse_events), or on a thread of
 * its own (inotify_start_thread; the callback then runs on that thread and
 * the caller must not touch the table while it runs).
 *
 * Log category LCE_KEST_UTILS.
 */
#ifndef KEST_INOTIFY_H
#define KEST_INOTIFY_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct inotify_watch {
	const char *filename;	/* absolute path; NULL ends the table */
	int file_wd;		/* watch on the file itself, -1 when none */
};

typedef void (*inotify_callback)(const char *filename);

/* Thread mode record; allocated by inotify_start_thread, owned by the thread. */
struct inotify_info {
	int fd;
	struct inotify_watch *watches;
	inotify_callback callback;
};

/* Size of one read in thread mode: enough for a full event with the
 * longest name. */
#define KEST_INOTIFY_READ_SIZE 4112

/* Creates the inotify instance and the watches. Returns the (blocking)
 * descriptor, or -1 when inotify_init fails. Missing files are no failure:
 * their directory reports their creation. */
int inotify_setup_watches(struct inotify_watch *watches);

/* Handles len bytes of events read from inotify_fd into buffer: re-arms
 * watches and calls callback for every table entry concerned. A truncated
 * event at the end of the buffer is ignored. */
void inotify_parse_events(int inotify_fd, inotify_callback callback, struct inotify_watch *watches,
			  char *buffer, int len);

/* Thread mode. 0 when the thread runs (handle in *tid when tid is given),
 * -1 otherwise. The thread ends when its descriptor reads 0 bytes or fails. */
int inotify_start_thread(struct inotify_watch *watches, inotify_callback callback, pthread_t *tid);

/* The thread body; arg is an inotify_info, which the thread frees (and
 * whose descriptor it closes) when it ends. */
void *inotify_thread(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KEST_INOTIFY_H */
