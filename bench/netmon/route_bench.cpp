// Whole-program benchmark: how long the cache takes to absorb the start-up
// dumps of N routes (and of 1000 addresses on 100 links), side by side with
// iproute2 listing the same table, in a namespace of its own.
//
//   netmon_route_bench [--no-level-table] [--level=L] [N ...]   (default 1000 10000 100000)
//
// Each absorption runs in a fresh child process (the library starts once
// per process), timed from ifmgr_init() to the end of the route dump. The
// child gets a private level table at level L (default 1, errors only), as
// on the phone where the logger publishes one; --no-level-table measures a
// host without the logger. The
// listing is timed from fork to exit of `ip -4 route show table main`,
// output to /dev/null. Best of five runs each.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ifmgr.h"
#include "kestlog.h"
#include "netlink.h"
#include "netmon.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int runs = 5;
bool level_table = true;
kestlog_level_t log_level = KESTLOG_LEVEL_ERROR;

bool write_file(const char *path, const std::string &text)
{
	const int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool enter_namespace()
{
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
		fprintf(stderr, "unshare: %s\n", strerror(errno));
		return false;
	}
	write_file("/proc/self/setgroups", "deny");
	return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
	       write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

int sh(const std::string &cmd)
{
	const int rc = system(cmd.c_str());
	return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Adds routes 10.a.b.c/32 dev b0 numbered [from, to) with one ip -batch.
bool add_routes(int from, int to)
{
	const std::string path = "/tmp/netmon-bench-" + std::to_string(getpid()) + ".batch";
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		return false;
	for (int i = from; i < to; ++i)
		fprintf(f, "route add 10.%d.%d.%d/32 dev b0\n", (i >> 16) & 255, (i >> 8) & 255, i & 255);
	fclose(f);
	const bool ok = sh("ip -batch " + path) == 0;
	unlink(path.c_str());
	return ok;
}

double listing_seconds(const char *cmd)
{
	double best = 1e9;
	for (int r = 0; r < runs; ++r) {
		const auto t0 = clock_type::now();
		const pid_t pid = fork();
		if (pid == 0) {
			const int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
			_exit(127);
		}
		int status;
		waitpid(pid, &status, 0);
		best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
	}
	return best;
}

// In a fresh child: start the library, absorb the dumps, report seconds and
// what the cache holds.
struct absorbed {
	double seconds;
	int routes, interfaces, addresses;
};

absorbed absorb_once()
{
	int fds[2];
	if (pipe(fds) != 0)
		return {-1, 0, 0, 0};
	const pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		static kestlog_level_mem_data_t levels;
		if (level_table) {
			// As on the phone, where the logger publishes its level page.
			kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
			kestlog_level_set_all(&kestlog_level_mem, log_level);
		}
		const auto t0 = clock_type::now();
		ifmgr_init(0);
		const int fd = netmon_init_netlink();
		netmon_request_state(fd);
		// Three dumps, one after the other; the last ends with nothing
		// pending. The end is the last datagram's processing, not the quiet
		// period that shows it was the last.
		auto last_read = t0;
		for (;;) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 100) > 0) {
				netmon_read_netlink(fd);
				last_read = clock_type::now();
				continue;
			}
			if (netlink_requests_pending() == 0)
				break;
		}
		absorbed a{};
		a.seconds = std::chrono::duration<double>(last_read - t0).count();
		a.routes = ifmgr_get_routes(nullptr, 0, nullptr);
		a.interfaces = ifmgr_get_interfaces(nullptr);
		net_interface_t *ifs = nullptr;
		if (ifmgr_get_interfaces(&ifs) > 0) {
			for (net_interface_t *i = ifs; *i; ++i)
				a.addresses += ifmgr_get_interface_addresses((*i)->name, 0, nullptr);
			ifmgr_put_interfaces(ifs);
		}
		if (write(fds[1], &a, sizeof a) != sizeof a)
			_exit(1);
		_exit(0);
	}
	close(fds[1]);
	absorbed a{-1, 0, 0, 0};
	if (read(fds[0], &a, sizeof a) != sizeof a)
		a.seconds = -1;
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	return a;
}

double absorb_seconds(absorbed *last)
{
	double best = 1e9;
	for (int r = 0; r < runs; ++r) {
		*last = absorb_once();
		best = std::min(best, last->seconds);
	}
	return best;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<int> sizes;
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "--no-level-table") == 0)
			level_table = false;
		else if (strncmp(argv[i], "--level=", 8) == 0)
			log_level = static_cast<kestlog_level_t>(atoi(argv[i] + 8));
		else
			sizes.push_back(atoi(argv[i]));
	}
	if (sizes.empty())
		sizes = {1000, 10000, 100000};
	std::sort(sizes.begin(), sizes.end());
	if (!enter_namespace() || sh("ip link set lo up && ip link add b0 type ifb && ip link set b0 up") != 0)
		return 1;

	printf("routes   ip -4 route show table main   absorb (cache)   ratio   absorb/N (us)\n");
	int have = 0;
	std::vector<std::pair<int, double>> growth;
	for (int n : sizes) {
		if (!add_routes(have, n))
			return 1;
		have = n;
		absorbed last{};
		const double list = listing_seconds("ip -4 route show table main");
		const double cache = absorb_seconds(&last);
		printf("%7d   %26.4f s   %12.4f s   %5.2f   %8.2f   (cached %d routes)\n", n, list, cache, cache / list,
		       cache / n * 1e6, last.routes);
		growth.emplace_back(n, cache);
	}
	for (size_t i = 1; i < growth.size(); ++i) {
		const double n0 = growth[i - 1].first, n1 = growth[i].first;
		printf("growth %d -> %d: x%.2f (N log N would be x%.2f, N x%.2f)\n", growth[i - 1].first, growth[i].first,
		       growth[i].second / growth[i - 1].second, (n1 * std::log(n1)) / (n0 * std::log(n0)), n1 / n0);
	}

	// 1000 addresses on 100 links.
	sh("ip route flush dev b0");
	std::string batch;
	for (int l = 0; l < 100; ++l) {
		batch += "link add a" + std::to_string(l) + " type ifb\n";
		for (int a = 0; a < 10; ++a)
			batch += "address add 172.16." + std::to_string(l) + "." + std::to_string(a + 1) + "/32 dev a" +
				 std::to_string(l) + "\n";
	}
	const std::string path = "/tmp/netmon-bench-" + std::to_string(getpid()) + ".batch";
	FILE *f = fopen(path.c_str(), "w");
	fputs(batch.c_str(), f);
	fclose(f);
	sh("ip -batch " + path);
	unlink(path.c_str());
	absorbed last{};
	const double list = listing_seconds("ip -4 addr show");
	const double cache = absorb_seconds(&last);
	printf("addresses: %d on %d links   ip -4 addr show %.4f s   absorb %.4f s   ratio %.2f\n", last.addresses,
	       last.interfaces, list, cache, cache / list);
	return 0;
}
