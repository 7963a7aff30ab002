// Test helper: runs code against the phone's fixed paths (/data/etc,
// /data/tmp, /arche, /proc/cmdline) without touching the machine's.
//
// The code runs in a forked child with its own mount namespace (and user
// namespace when not root). There it gets a private root: a tmpfs holding a
// bind of every top-level directory of the real root, fresh tmpfs at /data
// and /arche, and chroot into it. The real root gains nothing, not even a
// mount point: /data and /arche need not exist on the machine. The child
// reports what it saw as text; the parent removes the one temporary
// directory it used as the mount point of the private root.
#ifndef KEST_DEVICE_ROOT_H
#define KEST_DEVICE_ROOT_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kest_test {

inline std::string read_all_fd(int fd)
{
	std::string out;
	char b[4096];
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) > 0)
		out.append(b, static_cast<size_t>(n));
	return out;
}

inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline bool put_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0)
		return false;
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

// Binds a fixture text over /proc/cmdline (inside the private root only).
inline bool bind_cmdline(const std::string &text)
{
	if (!put_file("/.kest_cmdline", text))
		return false;
	return mount("/.kest_cmdline", "/proc/cmdline", nullptr, MS_BIND, nullptr) == 0;
}

// Takes the child's power to raise scheduling priority: no CAP_SYS_NICE,
// real-time and nice limits of 0. What an ordinary process meets.
inline bool drop_sched_privilege()
{
	struct rlimit none = {0, 0};
	if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0)
		return false;
	struct {
		uint32_t version;
		int pid;
	} hdr = {0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2] = {};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return false;
	const uint32_t bit = 1u << 23;	// CAP_SYS_NICE
	data[0].effective &= ~bit;
	data[0].permitted &= ~bit;
	data[0].inheritable &= ~bit;
	return syscall(SYS_capset, &hdr, data) == 0;
}

// Runs body in the private root; returns its text, or a line starting with
// "SETUP FAILED:" when the namespace could not be built. With
// unprivileged_sched the child cannot raise its scheduling priority.
inline std::string in_device_root(const std::function<void()> &setup, const std::function<std::string()> &body,
				  bool unprivileged_sched = false)
{
	// Under /tmp rather than TMPDIR: /tmp is a top-level directory, so the
	// root's mount point is easy to leave out of the binds below.
	std::string root = "/tmp/kest_root.XXXXXX";
	if (!mkdtemp(root.data()))
		return "SETUP FAILED: mkdtemp";
	int p[2];
	if (pipe(p) != 0) {
		rmdir(root.c_str());
		return "SETUP FAILED: pipe";
	}
	const pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		auto fail = [&](const std::string &what) {
			const std::string s = "SETUP FAILED: " + what + ": " + strerror(errno);
			(void)!write(p[1], s.data(), s.size());
			_exit(1);
		};
		const uid_t uid = getuid();
		const gid_t gid = getgid();
		if (geteuid() == 0) {
			if (unshare(CLONE_NEWNS) != 0)
				fail("unshare");
		} else {
			if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
				fail("unshare");
			std::ofstream("/proc/self/setgroups") << "deny";
			std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
			std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
			if (setuid(0) != 0 || setgid(0) != 0)
				fail("become root of the user namespace");
		}
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			fail("make-private");
		if (mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=755") != 0)
			fail("mount root tmpfs");
		DIR *d = opendir("/");
		if (!d)
			fail("opendir /");
		// The directory that holds the private root is bound without its
		// submounts, so the new root does not contain itself.
		const std::string holder = root.substr(0, root.rfind('/'));
		while (struct dirent *de = readdir(d)) {
			const std::string name = de->d_name;
			if (name == "." || name == ".." || name == "data" || name == "arche")
				continue;
			const std::string src = "/" + name;
			const std::string dst = root + "/" + name;
			struct stat st;
			if (lstat(src.c_str(), &st) != 0)
				continue;
			if (S_ISLNK(st.st_mode)) {
				char target[4096];
				const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
				if (n > 0) {
					target[n] = '\0';
					(void)!symlink(target, dst.c_str());
				}
				continue;
			}
			if (S_ISDIR(st.st_mode))
				mkdir(dst.c_str(), 0755);
			else
				close(open(dst.c_str(), O_WRONLY | O_CREAT, 0644));
			const unsigned long flags = MS_BIND | (src == holder ? 0 : MS_REC);
			if (mount(src.c_str(), dst.c_str(), nullptr, flags, nullptr) != 0)
				fail("bind " + src);
		}
		closedir(d);
		for (const char *dir : {"/data", "/arche"}) {
			const std::string dst = root + dir;
			if (mkdir(dst.c_str(), 0755) != 0 || mount("tmpfs", dst.c_str(), "tmpfs", 0, "mode=755") != 0)
				fail(std::string("tmpfs ") + dir);
		}
		if (chroot(root.c_str()) != 0 || chdir("/") != 0)
			fail("chroot");
		mkdir("/data/etc", 0755);
		mkdir("/data/tmp", 0755);
		if (unprivileged_sched && !drop_sched_privilege())
			fail("drop scheduling privilege");
		setup();
		const std::string s = body();
		(void)!write(p[1], s.data(), s.size());
		_exit(0);
	}
	close(p[1]);
	const std::string out = read_all_fd(p[0]);
	close(p[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	rmdir(root.c_str());
	if (out.find("SETUP FAILED") != std::string::npos)
		return out;
	if (!WIFEXITED(st))
		return out + "\nCHILD DIED: signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
	if (WEXITSTATUS(st) != 0)	// a sanitizer report ends the child this way
		return out + "\nCHILD EXIT " + std::to_string(WEXITSTATUS(st));
	return out;
}

} // namespace kest_test

#endif
