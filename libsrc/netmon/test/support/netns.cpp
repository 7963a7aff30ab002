/*
 * Runs tests in child processes inside their own user and network namespace and compares the
 * kernel's state with the cache's. main() forks and re-executes the binary, and the child enters
 * the namespace before any test runs. Inside it, tests change the kernel through shell commands,
 * let the pump functions read netlink into the cache, then take both snapshots. Both are sets of
 * text lines in one canonical form, so diff() can compare them without regard to order.
 */
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ifmgr.h"
#include "netlink.h"
#include "netmon.h"

namespace netmon_test {
namespace {

bool entered;

bool write_file(const char *path, const std::string &text)
{
	const int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	// The kernel wants an id map in a single write, so a short write counts as failure and is not
	// continued.
	const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	return ok;
}

bool enter_namespace()
{
	// Read before unshare(): in the new user namespace the ids are unmapped until the maps are
	// written, and these calls would return the overflow id.
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	// The new user namespace gives the process the capabilities it needs over the new network
	// namespace, so root is not required. unshare() refuses CLONE_NEWUSER in a multithreaded
	// process, so this must run before any thread starts.
	if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
		fprintf(stderr, "unshare: %s\n", strerror(errno));
		return false;
	}
	// An unprivileged process may write gid_map only after setgroups is denied. The result is not
	// checked here; a refusal shows in the gid_map write below.
	write_file("/proc/self/setgroups", "deny");
	// The fields are first id inside, first id outside and count: for uid 1000 the line "0 1000 1"
	// makes that user root in the namespace.
	if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
	    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
		fprintf(stderr, "id maps: %s\n", strerror(errno));
		return false;
	}
	// Loopback starts out down in a new network namespace.
	return sh("ip link set lo up") == 0;
}

std::vector<std::string> split(const std::string &s)
{
	std::istringstream in(s);
	std::vector<std::string> out;
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	std::string l;
	while (std::getline(in, l))
		if (!l.empty())
			out.push_back(l);
	return out;
}

// The round trip through binary gives both snapshots inet_ntop's spelling: "2001:DB8:0::1" becomes
// "2001:db8::1". Text that does not parse is kept with a leading "?", so it shows up in diff()
// instead of vanishing.
std::string canonical_ip(int family, const std::string &text)
{
	unsigned char buf[16];
	if (inet_pton(family, text.c_str(), buf) != 1)
		return "?" + text;
	char out[INET6_ADDRSTRLEN];
	return inet_ntop(family, buf, out, sizeof out);
}

std::string route_text(int family, const std::string &dst, int prefix, const std::string &gw, int oif)
{
	return "route " + std::to_string(family == AF_INET ? 4 : 6) + " " + dst + "/" + std::to_string(prefix) +
	       " via " + gw + " oif " + std::to_string(oif);
}

} // namespace

bool in_namespace() { return entered; }

// Gives -1 when the shell could not be started or was ended by a signal.
int sh(const std::string &cmd)
{
	const int rc = system(cmd.c_str());
	return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The exit status is dropped, and a failed popen() gives an empty string just like a command that
// printed nothing.
std::string sh_out(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

bool pump_until(int fd, const std::function<bool()> &pred, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (pred())
			return true;
		pollfd p{fd, POLLIN, 0};
		// Waits in slices of 20 ms, so a predicate that turns true without netlink traffic is
		// noticed soon.
		if (poll(&p, 1, 20) > 0)
			netmon_read_netlink(fd);
	}
	// One last check, so that a message read just before the deadline still counts.
	return pred();
}

void pump_quiet(int fd, int quiet_ms)
{
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		const int n = poll(&p, 1, quiet_ms);
		if (n > 0) {
			netmon_read_netlink(fd);
			continue;
		}
		// A quiet socket alone is not enough: a request may still be waiting for its answer. There
		// is no overall deadline, so the loop goes on until both conditions hold.
		if (netlink_requests_pending() == 0)
			return;
	}
}

snapshot kernel_snapshot()
{
	snapshot s;
	std::map<std::string, int> index_of;
	for (const auto &l : lines(sh_out("ip -o link show"))) {
		auto w = split(l);
		if (w.size() < 2)
			continue;
		// The first word is the index with a colon; atoi() stops there, so "2:" gives 2.
		const int idx = atoi(w[0].c_str());
		std::string name = w[1].substr(0, w[1].size() - 1);	// "v0@v1:" -> "v0@v1"
		name = name.substr(0, name.find('@'));
		// Needed by the route part below, which has device names but must print indexes. Links are
		// therefore read first.
		index_of[name] = idx;
		s.links.insert("link " + std::to_string(idx) + " " + name);
	}
	for (const auto &l : lines(sh_out("ip -o addr show"))) {
		auto w = split(l);
		if (w.size() < 4 || (w[2] != "inet" && w[2] != "inet6"))
			continue;
		const int family = w[2] == "inet" ? AF_INET : AF_INET6;
		const std::string a = w[3];
		const auto slash = a.find('/');
		s.addrs.insert("addr " + std::to_string(atoi(w[0].c_str())) + " " +
			       canonical_ip(family, a.substr(0, slash)) + a.substr(slash));
	}
	for (int family : {AF_INET, AF_INET6}) {
		const std::string cmd = family == AF_INET ? "ip -4 -o route show table main" : "ip -6 -o route show table main";
		for (const auto &l : lines(sh_out(cmd))) {
			auto w = split(l);
			if (w.empty())
				continue;
			// Position of the destination word: 1 when the line starts with the word "unicast",
			// else 0. Lines of the other route types listed here are skipped.
			size_t i = 0;
			if (w[0] == "unicast")
				i = 1;
			else if (w[0] == "unreachable" || w[0] == "blackhole" || w[0] == "prohibit" || w[0] == "multicast" ||
				 w[0] == "broadcast" || w[0] == "local" || w[0] == "anycast" || w[0] == "throw")
				continue;
			std::string dst = w[i];
			int prefix;
			if (dst == "default") {
				dst = family == AF_INET ? "0.0.0.0" : "::";
				prefix = 0;
			} else if (dst.find('/') != std::string::npos) {
				prefix = atoi(dst.substr(dst.find('/') + 1).c_str());
				dst = canonical_ip(family, dst.substr(0, dst.find('/')));
			} else {
				// A destination printed without a slash is a host route, so it gets the family's
				// full length.
				prefix = family == AF_INET ? 32 : 128;
				dst = canonical_ip(family, dst);
			}
			// A route without a gateway is written with the all-zero address, the text the cache
			// side yields for an unset gateway.
			std::string gw = family == AF_INET ? "0.0.0.0" : "::";
			int oif = -1;
			for (size_t k = i + 1; k + 1 < w.size(); ++k) {
				if (w[k] == "via")
					gw = canonical_ip(family, w[k + 1]);
				if (w[k] == "dev")
					oif = index_of.count(w[k + 1]) ? index_of[w[k + 1]] : -1;
			}
			// The text has no metric, so routes that differ in nothing else fall together in the
			// set, as they share one entry in the cache.
			s.routes.insert(route_text(family, dst, prefix, gw, oif));
		}
	}
	return s;
}

snapshot cache_snapshot()
{
	snapshot s;
	net_interface_t *ifs = nullptr;
	if (ifmgr_get_interfaces(&ifs) < 0)
		return s;
	for (net_interface_t *i = ifs; *i != nullptr; ++i) {
		s.links.insert("link " + std::to_string((*i)->index) + " " + (*i)->name);
		net_address_t *as = nullptr;
		// A negative result leaves the pointer unset, so there is nothing to hand back in that
		// case.
		if (ifmgr_get_interface_addresses((*i)->name, 0, &as) >= 0) {
			for (net_address_t *a = as; *a != nullptr; ++a) {
				char buf[INET6_ADDRSTRLEN];
				inet_ntop((*a)->type, &(*a)->v6_addr, buf, sizeof buf);
				s.addrs.insert("addr " + std::to_string((*i)->index) + " " + buf + "/" +
					       std::to_string((*a)->prefix));
			}
			ifmgr_put_addresses(as);
		}
	}
	ifmgr_put_interfaces(ifs);
	net_route_t *rs = nullptr;
	if (ifmgr_get_routes(nullptr, 0, &rs) >= 0) {
		for (net_route_t *r = rs; *r != nullptr; ++r) {
			char dst[INET6_ADDRSTRLEN], gw[INET6_ADDRSTRLEN];
			inet_ntop((*r)->type, &(*r)->v6_dst, dst, sizeof dst);
			inet_ntop((*r)->type, &(*r)->v6_via, gw, sizeof gw);
			s.routes.insert(route_text((*r)->type, dst, (*r)->prefix, gw, (*r)->oif_index));
		}
		ifmgr_put_routes(rs);
	}
	return s;
}

// Lines marked "-" are only in a, lines marked "+" only in b; an empty result means that the
// snapshots are equal.
std::string diff(const snapshot &a, const snapshot &b)
{
	std::string out;
	auto one = [&](const std::set<std::string> &x, const std::set<std::string> &y, const char *tag) {
		for (const auto &e : x)
			if (!y.count(e))
				out += std::string(tag) + e + "\n";
	};
	one(a.links, b.links, "- ");
	one(a.addrs, b.addrs, "- ");
	one(a.routes, b.routes, "- ");
	one(b.links, a.links, "+ ");
	one(b.addrs, a.addrs, "+ ");
	one(b.routes, a.routes, "+ ");
	return out;
}

} // namespace netmon_test

// Each selected test runs in a child process of its own that first enters a
// fresh namespace: the library's state is per process and each test needs a
// kernel of its own.
int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (::testing::GTEST_FLAG(list_tests))
		return RUN_ALL_TESTS();
	// The marker in the environment tells the re-executed child from the parent and so stops it
	// from forking again.
	if (getenv("NETMON_NS_CHILD") != nullptr) {
		netmon_test::entered = netmon_test::enter_namespace();
		// The tests run even when entering failed; in_namespace() is then false.
		return RUN_ALL_TESTS();
	}
	const std::string filter = ::testing::GTEST_FLAG(filter);
	std::vector<std::string> names;
	if (filter != "*") {
		// A given filter goes to a single child unchanged, so a pattern that matches several tests
		// runs them in one process and one namespace.
		names.push_back(filter);
	} else {
		auto *unit = ::testing::UnitTest::GetInstance();
		for (int i = 0; i < unit->total_test_suite_count(); ++i) {
			const auto *suite = unit->GetTestSuite(i);
			for (int j = 0; j < suite->total_test_count(); ++j)
				names.push_back(std::string(suite->name()) + "." + suite->GetTestInfo(j)->name());
		}
	}
	int failed = 0;
	for (const auto &name : names) {
		const pid_t pid = fork();
		if (pid == 0) {
			setenv("NETMON_NS_CHILD", "1", 1);
			const std::string flag = "--gtest_filter=" + name;
			// Executing the binary anew, rather than going on after fork(), gives the child fresh
			// library state and a single thread. /proc/self/exe finds it whatever the working
			// directory is.
			execl("/proc/self/exe", argv[0], flag.c_str(), static_cast<char *>(nullptr));
			// Reached only if execl() failed. _exit() skips the flushing of stdio buffers
			// inherited from the parent, which would print their content twice.
			_exit(127);
		}
		int status = 0;
		// Each child is awaited before the next one starts, so runs do not overlap.
		waitpid(pid, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "FAILED in its namespace: %s (status %d)\n", name.c_str(), status);
			++failed;
		}
	}
	printf("%zu namespace runs, %d failed\n", names.size(), failed);
	return failed == 0 ? 0 : 1;
}
