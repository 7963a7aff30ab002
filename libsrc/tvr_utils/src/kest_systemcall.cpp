// Shell commands: fire-and-forget with clean descriptors, or with captured
// output.
#include "kest_systemcall.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kestlog.h"

#define SYSCALL_LOG(level, ...) KESTLOG_GUARDED(LCE_DB_ACCESS, (level), 0, __VA_ARGS__)

namespace {

constexpr int kLineMax = 511;	// characters per output line read at once
constexpr char kHtmlBreak[] = "<br/>";
constexpr size_t kHtmlBreakLen = sizeof(kHtmlBreak) - 1;

struct PipeCloser {
	void operator()(FILE *f) const { pclose(f); }
};
using unique_pipe = std::unique_ptr<FILE, PipeCloser>;

// close_range(CLOSE_RANGE_CLOEXEC) does in one call what the loop below does
// one descriptor at a time; the boards' 3.16 kernel lacks it (ENOSYS), so the
// loop stays the reference behaviour.
bool cloexec_range_fast(unsigned first)
{
#if defined(SYS_close_range)
	constexpr unsigned kCloseRangeCloexec = 1U << 2;
	return syscall(SYS_close_range, first, ~0U, kCloseRangeCloexec) == 0;
#else
	(void)first;
	return false;
#endif
}

// Appends n bytes of s to buf (used bytes *used, capacity size including the
// terminator). Returns false, after filling the buffer up to size - 1, when
// they do not all fit.
bool append_bounded(char *buf, size_t size, size_t *used, const char *s, size_t n)
{
	size_t room = size > *used ? size - 1 - *used : 0;
	size_t take = n < room ? n : room;
	if (buf != nullptr && size > 0) {
		memcpy(buf + *used, s, take);
		*used += take;
		buf[*used] = '\0';
	}
	return take == n;
}

}  // namespace

extern "C" {

int kest_system(const char *cmd)
{
	long maxfd = sysconf(_SC_OPEN_MAX);
	SYSCALL_LOG(KESTLOG_LEVEL_DEBUG, "kest_system: maxfd=%i", static_cast<int>(maxfd));
	if (!cloexec_range_fast(3)) {
		for (long fd = 3; fd < maxfd; ++fd) {
			int flags = fcntl(static_cast<int>(fd), F_GETFD);
			if (flags >= 0 && !(flags & FD_CLOEXEC))
				fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
		}
	}
	return system(cmd);
}

int kest_systemcall(const char *command, char *consolentextbuffer, int sizeOfConslentextbuffer,
		    bool htmlLineWrap)
{
	size_t size = (consolentextbuffer != nullptr && sizeOfConslentextbuffer > 0)
			      ? static_cast<size_t>(sizeOfConslentextbuffer)
			      : 0;
	if (size > 0)
		consolentextbuffer[0] = '\0';
	if (command == nullptr)
		return -1;

	// "e": the read end must not leak into commands other threads start.
	unique_pipe pipe(popen(command, "re"));
	if (!pipe)
		return -1;

	char line[kLineMax + 1];
	size_t used = 0;
	size_t appended = 0;
	while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
		size_t n = strlen(line);
		appended += n + (htmlLineWrap ? kHtmlBreakLen : 0);
		if (!append_bounded(consolentextbuffer, size, &used, line, n) ||
		    (htmlLineWrap &&
		     !append_bounded(consolentextbuffer, size, &used, kHtmlBreak, kHtmlBreakLen)))
			return 1;	// pipe closed (and the child reaped) by unique_pipe
	}
	return appended == 0 ? -1 : 0;
}

}  // extern "C"
