// File change watcher on inotify.

#include "kest_inotify.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

#include "kestlog.h"

// Watches a caller-supplied list of files through inotify and reports changes by calling back with
// the file name. Each entry gets a directory watch, which notices the file appearing or going, and
// a watch on the file itself, which notices writes. The starter sets up the watches and hands
// descriptor, list and callback to a thread that blocks in read and passes each batch to the
// parser. The parser keeps file_wd in the shared list current, so the list must outlive the
// thread.
#define ILOG(level, ...) KESTLOG_GUARDED(LCE_KEST_UTILS, (level), 0, __VA_ARGS__)

namespace {

constexpr size_t kEventHeader = offsetof(struct inotify_event, name);
static_assert(kEventHeader == 16, "inotify event header is 16 bytes");

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// strerror_r comes in two flavours (GNU: returns the text; XSI: fills buf).
[[maybe_unused]] const char *error_text(int rc, const char *buf) { return rc == 0 && buf[0] ? buf : nullptr; }
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text && text[0] ? text : nullptr; }

} // namespace

// Returns the descriptor even when single watches fail; only a failed inotify_init1 gives -1. The
// list ends at the first entry with a null filename, and a null list adds no watches.
extern "C" int inotify_setup_watches(struct inotify_watch *watches)
{
	static const char fn[] = "inotify_setup_watches";
	const int fd = inotify_init1(IN_CLOEXEC);
	if (fd < 0) {
		const int e = errno;
		ILOG(KESTLOG_LEVEL_ERROR, "%s: init_inotify error: %d %s", fn, e, strerror(e));
		return -1;
	}
	for (struct inotify_watch *w = watches; w && w->filename; ++w) {
		const std::string path(w->filename);
		const size_t slash = path.rfind('/');
		// "/etc/a.conf" splits into "/etc" and "a.conf". For "/a.conf" the slash is at 0, where
		// substr would give an empty string, so the root is named explicitly.
		const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash == std::string::npos ? 0 : slash);
		const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
		ILOG(KESTLOG_LEVEL_DEBUG, "%s: adding watch for file %s in dir %s", fn, base.c_str(), dir.c_str());
		// Renames count as creation and deletion: editors and atomic
		// writers save by renaming a new file over the old one.
		if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
			const int e = errno;
			ILOG(KESTLOG_LEVEL_ERROR, "%s: inotify_add_watch %s error: %d %s", fn, dir.c_str(), e, strerror(e));
		}
		w->file_wd = inotify_add_watch(fd, w->filename, IN_CLOSE_WRITE);
		// A file that does not exist yet ends up here. Its entry stays at -1 until the directory
		// watch reports the name and the parser adds a file watch.
		if (w->file_wd < 0) {
			const int e = errno;
			w->file_wd = -1;
			ILOG(KESTLOG_LEVEL_ERROR, "%s: inotify_add_watch %s error: %d %s", fn, base.c_str(), e, strerror(e));
		}
	}
	return fd;
}

extern "C" void inotify_parse_events(int inotify_fd, inotify_callback callback, struct inotify_watch *watches,
				     char *buffer, int len)
{
	static const char fn[] = "inotify_parse_events";
	if (!buffer || len <= 0)
		return;
	size_t off = 0;
	const size_t total = static_cast<size_t>(len);
	while (off + kEventHeader <= total) {
		// The caller's buffer need not be aligned for the event header.
		struct inotify_event ev;
		memcpy(&ev, buffer + off, kEventHeader);
		// The loop condition guarantees that the subtraction cannot wrap. A record whose name
		// would run past the buffer ends the parse.
		if (ev.len > total - off - kEventHeader)
			break;
		const char *name_bytes = buffer + off + kEventHeader;
		// The kernel pads names with NULs and counts them in len: "a.conf" may come with len 16.
		// Uncut, the string would never equal the base name.
		const std::string name(name_bytes, strnlen(name_bytes, ev.len));
		ILOG(KESTLOG_LEVEL_DEBUG, "%s: name: %s mask:%s%s%s", fn, ev.len ? name.c_str() : "none",
		     (ev.mask & IN_CREATE) ? " IN_CREATE" : "", (ev.mask & IN_DELETE) ? " IN_DELETE" : "",
		     (ev.mask & IN_MODIFY) ? " IN_MODIFY" : "");

		for (struct inotify_watch *w = watches; w && w->filename; ++w) {
			if (ev.len > 0) {
				// Directory watch: every entry with this base name, in
				// whatever directory, is concerned.
				if (name != base_name(w->filename))
					continue;
				if (w->file_wd >= 0) {
					inotify_rm_watch(inotify_fd, w->file_wd);
					// Removing a watch queues an IN_IGNORED record with the old number. With
					// file_wd reset, that record matches no entry later.
					w->file_wd = -1;
				}
				// A deletion or move away only drops the watch; a directory of that name gets none
				// either. The callback runs in all these cases.
				if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !(ev.mask & IN_ISDIR)) {
					const int wd = inotify_add_watch(inotify_fd, w->filename, IN_MODIFY);
					if (wd < 0) {
						const int e = errno;
						ILOG(KESTLOG_LEVEL_WARNING, "%s: inotify_add_watch(%s): %s(%d)", fn, w->filename,
						     strerror(e), e);
					} else {
						w->file_wd = wd;
					}
				}
				if (callback)
					callback(w->filename);
			} else {
				ILOG(KESTLOG_LEVEL_DEBUG, "%s: ev->wd=%d, watch->file_wd=%d, watch->filename=%s", fn, ev.wd,
				     w->file_wd, w->filename);
				if (w->file_wd != ev.wd)
					continue;
				if (ev.mask & IN_IGNORED) {
					// The kernel dropped this watch (the file went away):
					// nothing was written, and the number is dead now.
					w->file_wd = -1;
					continue;
				}
				if (callback)
					callback(w->filename);
			}
		}
		off += kEventHeader + ev.len;
	}
}

extern "C" void *inotify_thread(void *arg)
{
	auto *info = static_cast<inotify_info *>(arg);
	// Aligned for the kernel's event records.
	alignas(struct inotify_event) char buf[KEST_INOTIFY_READ_SIZE];
	for (;;) {
		const ssize_t n = read(info->fd, buf, sizeof buf);
		if (n == 0)
			break;
		if (n < 0) {
			const int e = errno;
			if (e == EINTR)
				continue;
			char ebuf[80] = "";
			// The return type of strerror_r selects the error_text overload, so either flavour
			// compiles.
			const char *text = error_text(strerror_r(e, ebuf, sizeof ebuf), ebuf);
			ILOG(KESTLOG_LEVEL_WARNING, "Inotify read error: %s (%d)", text ? text : "<unable to get error message>",
			     e);
			break;
		}
		inotify_parse_events(info->fd, info->callback, info->watches, buf, static_cast<int>(n));
	}
	// The thread owns info and its descriptor once started, and releases both here when read ends
	// or fails. The watch list is left alone.
	close(info->fd);
	free(info);
	return nullptr;
}

extern "C" int inotify_start_thread(struct inotify_watch *watches, inotify_callback callback, pthread_t *tid)
{
	// Comes from malloc because the thread releases it with free.
	auto *info = static_cast<inotify_info *>(malloc(sizeof(inotify_info)));
	if (!info) {
		ILOG(KESTLOG_LEVEL_WARNING, "Out of memory.\n");
		return -1;
	}
	info->fd = inotify_setup_watches(watches);
	if (info->fd < 0) {
		ILOG(KESTLOG_LEVEL_WARNING, "Unable to setup inotify.\n");
		free(info);
		return -1;
	}
	// Must be filled in before pthread_create, as the thread may read them at once.
	info->watches = watches;
	info->callback = callback;
	pthread_t t;
	if (pthread_create(&t, nullptr, inotify_thread, info) != 0) {
		ILOG(KESTLOG_LEVEL_WARNING, "Unable to create thread.\n");
		// No thread took ownership, so descriptor and info are released here.
		close(info->fd);
		free(info);
		return -1;
	}
	if (tid)
		*tid = t;
	else
		pthread_detach(t);	// nobody could join it
	return 0;
}
