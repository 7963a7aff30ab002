// Starting and stopping the OpenVPN client.

#include "vpn.h"
#include "vpn_internal.h"

#include "kest_systemcall.h"
#include "kestlog.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <new>

#define VPN_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, (level), 0, __VA_ARGS__)

extern char **environ;

namespace {

constexpr const char *kTunDir = "/dev/net/";
constexpr const char *kTunNode = "/dev/net/tun";
constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;
constexpr const char *kWorkDir = "/data/etc/openvpn";
constexpr const char *kProgram = "/opt/tessmar/openvpn";
constexpr const char *kPreload = "LD_PRELOAD=/opt/tessmar/lib/libkestlog_wrapper.so";
constexpr const char *kKillall = "killall openvpn";
constexpr const char *kClientName = "openvpn";
constexpr std::size_t kClientNameLen = 7;
constexpr int kEndPolls = 50;
constexpr useconds_t kEndPollUs = 100000;	// up to 5 s in all

char *const openvpn_args[] = {
	const_cast<char *>(kProgram), const_cast<char *>("--config"), const_cast<char *>("openvpn.cfg"),
	const_cast<char *>("--daemon"), const_cast<char *>("--management"), const_cast<char *>("127.0.0.1"),
	const_cast<char *>("1000"), nullptr,
};

char **new_environ = nullptr;

// Creation modes are set explicitly afterwards: the daemon's umask must not
// decide who may open the TUN device.
int make_dir()
{
	if (mkdir(kTunDir, 0755) != 0)
		return -1;
	return chmod(kTunDir, 0755);
}

int make_node()
{
	if (mknod(kTunNode, S_IFCHR | 0644, makedev(kTunMajor, kTunMinor)) != 0)
		return -1;
	return chmod(kTunNode, 0644);
}

int fail_tun(int err)
{
	VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error creating /dev/net/tun: %s", std::strerror(err));
	return -1;
}

void killall_clients()
{
	if (kest_system(kKillall) < 0)
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: killall openvpn failed");
}

// Whether a live process named like the client exists (what killall
// matches: the command name). Zombies have released everything already.
bool client_running()
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return false;
	bool found = false;
	while (dirent *e = readdir(proc)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		char path[300];
		std::snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
		FILE *f = std::fopen(path, "re");
		if (!f)
			continue;
		char buf[256] = "";
		const bool ok = std::fgets(buf, sizeof(buf), f) != nullptr;
		std::fclose(f);
		// "pid (comm) state ...": comm may itself contain blanks or ')'.
		const char *open = std::strchr(buf, '(');
		const char *close = std::strrchr(buf, ')');
		if (!ok || !open || !close || close < open)
			continue;
		const std::size_t len = static_cast<std::size_t>(close - open - 1);
		const char state = close[1] == ' ' ? close[2] : '?';
		if (len == kClientNameLen && std::strncmp(open + 1, kClientName, len) == 0 && state != 'Z' &&
		    state != 'X') {
			found = true;
			break;
		}
	}
	closedir(proc);
	return found;
}

// killall only signals: a client that is still shutting down holds the
// management port, and a new client started meanwhile fails to bind it and
// exits, leaving no client at all after a "restart". The old one gets a
// bounded time to go, but that wait must not stall the daemon's loop
// (netlink, settings, DHCP results): when a client outlives the killall,
// the launch is finished by a thread of its own.
//
// Every start and stop takes a new generation; a waiting launch that finds
// the generation changed gives up, so a stop (or a later start) always wins
// over a launch still waiting. launch_lock orders a launch's last check with
// stop's killall: either the launch happens first and the killall ends the
// new client, or the launch sees the stop and does nothing.
pthread_mutex_t launch_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned> generation{0};

// Launches waiting on their own thread, for kest_vpn::wait_for_launches.
pthread_mutex_t pending_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pending_done = PTHREAD_COND_INITIALIZER;
int pending = 0;
int last_result = 0;

int launch();

// Called with launch_lock held.
bool superseded(unsigned gen) { return generation.load() != gen; }

// Up to kEndPolls * kEndPollUs for the old clients to end; false when a
// later start or a stop took over meanwhile.
bool wait_for_clients_to_end(unsigned gen)
{
	for (int i = 0; i < kEndPolls && client_running(); ++i) {
		if (generation.load() != gen)
			return false;
		usleep(kEndPollUs);
	}
	if (client_running())
		VPN_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: openVPN still running after killall");
	return true;
}

// The rest of a start once the old clients are gone; -1 when superseded.
int finish_start(unsigned gen)
{
	if (!wait_for_clients_to_end(gen))
		return -1;
	pthread_mutex_lock(&launch_lock);
	const int rc = superseded(gen) ? -1 : launch();
	pthread_mutex_unlock(&launch_lock);
	return rc;
}

void *finish_start_thread(void *arg)
{
	const unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
	const int rc = finish_start(gen);
	pthread_mutex_lock(&pending_lock);
	last_result = rc;
	--pending;
	pthread_cond_broadcast(&pending_done);
	pthread_mutex_unlock(&pending_lock);
	return nullptr;
}

bool start_in_background(unsigned gen)
{
	pthread_mutex_lock(&pending_lock);
	++pending;
	pthread_mutex_unlock(&pending_lock);
	pthread_attr_t attr;
	bool started = false;
	if (pthread_attr_init(&attr) == 0) {
		pthread_t t;
		started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
			  pthread_create(&t, &attr, finish_start_thread, reinterpret_cast<void *>(static_cast<uintptr_t>(gen))) == 0;
		pthread_attr_destroy(&attr);
	}
	if (!started) {
		pthread_mutex_lock(&pending_lock);
		--pending;
		pthread_mutex_unlock(&pending_lock);
	}
	return started;
}

} // namespace

namespace kest_vpn {

int prepare_tun()
{
	struct stat st;
	// Without the trailing slash: a regular file must read as "exists, not
	// a directory", not as an error of the lookup.
	if (stat("/dev/net", &st) != 0) {
		if (errno != ENOENT)
			return fail_tun(errno);
		VPN_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: /dev/net/ does not exist. Creating.");
		if (make_dir() != 0)
			return fail_tun(errno);
	} else if (!S_ISDIR(st.st_mode)) {
		VPN_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: /dev/net/ exists but is not a directory. Removing and re-creating.");
		if (unlink("/dev/net") != 0 || make_dir() != 0)
			return fail_tun(errno);
	}

	if (stat(kTunNode, &st) != 0) {
		if (errno != ENOENT)
			return fail_tun(errno);
		VPN_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: /dev/net/tun does not exist. Creating.");
		if (make_node() != 0)
			return fail_tun(errno);
	} else if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kTunMajor || minor(st.st_rdev) != kTunMinor) {
		VPN_LOG(KESTLOG_LEVEL_DEBUG,
			"kest_netd: /dev/net/tun exists but is not a correct type. Removing and re-creating.");
		if (std::remove(kTunNode) != 0 || make_node() != 0)
			return fail_tun(errno);
	}
	return 0;
}

char **build_environ(char *const *env)
{
	std::size_t n = 0;
	while (env && env[n])
		++n;
	auto **out = static_cast<char **>(std::calloc(n + 2, sizeof(char *)));
	if (!out)
		return nullptr;
	out[0] = strdup(kPreload);
	bool ok = out[0] != nullptr;
	for (std::size_t i = 0; ok && i < n; ++i) {
		out[i + 1] = strdup(env[i]);
		ok = out[i + 1] != nullptr;
	}
	if (!ok) {
		for (std::size_t i = 0; i <= n; ++i)
			std::free(out[i]);
		std::free(out);
		return nullptr;
	}
	return out;
}

int launcher_result(int status)
{
	if (WIFEXITED(status)) {
		if (WEXITSTATUS(status) == 0)
			return 0;
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: OpenVPN exited with status=%d", WEXITSTATUS(status));
		return -1;
	}
	if (WIFSIGNALED(status)) {
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: OpenVPN killed by signal %d", WTERMSIG(status));
		return -1;
	}
	return -1;
}

} // namespace kest_vpn

namespace {

// Forks the launcher and waits for it: the client detaches itself, so this
// ends once its first process has put it into the background.
int launch()
{
	pid_t pid = fork();
	if (pid < 0) {
		int err = errno;
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error: %s", std::strerror(err));
		return -1;
	}
	if (pid == 0) {
		// Only the child runs here: it logs through the same (thread-safe,
		// non-allocating) client and leaves with _exit, so none of the
		// daemon's atexit work runs twice.
		if (chdir(kWorkDir) != 0) {
			int err = errno;
			VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error setting current directory to /data/etc/openvpn: %s",
				std::strerror(err));
			_exit(1);
		}
		execve(kProgram, openvpn_args, new_environ);
		int err = errno;
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error executing /opt/tessmar/openvpn: %s", std::strerror(err));
		_exit(1);
	}

	int status = 0;
	pid_t w;
	do {
		w = waitpid(pid, &status, 0);
	} while (w < 0 && errno == EINTR);
	if (w != pid) {
		VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error waiting for child");
		return -1;
	}
	return kest_vpn::launcher_result(status);
}

} // namespace

namespace kest_vpn {

int wait_for_launches()
{
	pthread_mutex_lock(&pending_lock);
	while (pending > 0)
		pthread_cond_wait(&pending_done, &pending_lock);
	const int rc = last_result;
	pthread_mutex_unlock(&pending_lock);
	return rc;
}

} // namespace kest_vpn

extern "C" int start_vpn(void)
{
	if (kest_vpn::prepare_tun() != 0)
		return -1;

	// Built once and kept: the client sees the daemon's environment as it
	// was at the first start.
	if (!new_environ) {
		new_environ = kest_vpn::build_environ(environ);
		if (!new_environ) {
			VPN_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Out of memory");
			return -1;
		}
	}

	VPN_LOG(KESTLOG_LEVEL_INFO, "kest_netd: starting openVPN");
	const unsigned gen = ++generation;
	pthread_mutex_lock(&launch_lock);
	killall_clients();
	// The usual case: nothing (left) to wait for, launch at once.
	if (!client_running()) {
		const int rc = launch();
		pthread_mutex_unlock(&launch_lock);
		return rc;
	}
	pthread_mutex_unlock(&launch_lock);
	VPN_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: waiting for the old openVPN to end");
	if (start_in_background(gen))
		return 0;
	// Without a thread: wait here, as a start must not be lost.
	return finish_start(gen);
}

extern "C" int stop_vpn(void)
{
	VPN_LOG(KESTLOG_LEVEL_INFO, "kest_netd: stopping openVPN");
	++generation;
	pthread_mutex_lock(&launch_lock);
	killall_clients();
	pthread_mutex_unlock(&launch_lock);
	return 0;
}
