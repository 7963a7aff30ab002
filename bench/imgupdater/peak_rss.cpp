// imgupdater_peak_rss <program> [args...]
// Runs one command with its output discarded and prints, on one line, the
// kernel's figures for its peak resident set in KiB:
//   maxrss <ru_maxrss from wait4> hwm <VmHWM> rss <VmRSS> dirty <Private_Dirty> status <exit status>
// VmHWM, VmRSS and Private_Dirty are read while the child is held at its
// exit (ptrace exit stop, after its atexit handlers, before its memory is
// released), so nothing that happens late in the run is missed, as it is
// when /proc is sampled from outside. ru_maxrss also counts the forked copy
// of this program before the exec; linked statically it is far smaller
// than anything measured with it, so the maximum is the command's own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct exit_figures {
	long hwm = -1;
	long rss = -1;
	long dirty = -1;
};

// Sum of the "<key> <n> kB" lines of a /proc file; -1 when none is there.
long proc_kib(pid_t pid, const char *file, const char *key)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/%s", int(pid), file);
	FILE *f = fopen(path, "re");
	if (!f)
		return -1;
	char line[256];
	long total = -1;
	size_t klen = strlen(key);
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, key, klen) == 0) {
			long v = 0;
			if (sscanf(line + klen, "%ld", &v) == 1)
				total = (total < 0 ? 0 : total) + v;
		}
	}
	fclose(f);
	return total;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
		return 2;
	}
	// The child reports a failed exec through this pipe; a successful exec
	// closes it.
	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0) {
		perror("pipe2");
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return 2;
	}
	if (pid == 0) {
		close(report[0]);
		int null = open("/dev/null", O_RDWR);
		if (null >= 0) {
			dup2(null, STDOUT_FILENO);
			dup2(null, STDERR_FILENO);
		}
		int err = 0;
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0) {
			raise(SIGSTOP);
			execv(argv[1], argv + 1);
		}
		err = errno;
		(void)!write(report[1], &err, sizeof(err));
		_exit(127);
	}
	close(report[1]);

	exit_figures fig;
	int st = 0;
	if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
		fprintf(stderr, "child did not stop before exec\n");
		return 2;
	}
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
	ptrace(PTRACE_CONT, pid, nullptr, nullptr);
	struct rusage ru {};
	for (;;) {
		pid_t w = wait4(pid, &st, 0, &ru);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			perror("wait4");
			return 2;
		}
		if (WIFEXITED(st) || WIFSIGNALED(st))
			break;
		int sig = 0;
		if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
			fig.hwm = proc_kib(pid, "status", "VmHWM:");
			fig.rss = proc_kib(pid, "status", "VmRSS:");
			fig.dirty = proc_kib(pid, "smaps_rollup", "Private_Dirty:");
		} else if (WIFSTOPPED(st) && WSTOPSIG(st) != SIGTRAP) {
			sig = WSTOPSIG(st);
		}
		ptrace(PTRACE_CONT, pid, nullptr, (void *)(long)sig);
	}
	int err = 0;
	if (read(report[0], &err, sizeof(err)) == ssize_t(sizeof(err))) {
		fprintf(stderr, "%s: %s\n", argv[1], strerror(err));
		return 2;
	}
	int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	printf("maxrss %ld hwm %ld rss %ld dirty %ld status %d\n", ru.ru_maxrss, fig.hwm, fig.rss,
	       fig.dirty, status);
	return 0;
}
