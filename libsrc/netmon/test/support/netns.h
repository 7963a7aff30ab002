// Test support for the sandbox tests: every test runs in a process of its own
// inside a fresh user + network namespace (see netns_main.cpp), so links,
// addresses and routes made with iproute2 touch nothing of the machine.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace netmon_test {

// False when the process could not enter its namespace (tests skip).
bool in_namespace();

// Runs a shell command in the namespace; returns its exit status.
int sh(const std::string &cmd);
// Its standard output.
std::string sh_out(const std::string &cmd);

// Reads and dispatches netlink until pred() holds or timeout_ms passed.
bool pump_until(int fd, const std::function<bool()> &pred, int timeout_ms = 3000);
// Reads until nothing is pending and the socket stayed quiet for quiet_ms.
void pump_quiet(int fd, int quiet_ms = 100);

// Canonical text of what the kernel has and of what the cache has, in the
// same form: "link <idx> <name>", "addr <idx> <addr>/<prefix>",
// "route <family> <dst>/<prefix> via <gw> oif <idx>" (main table).
struct snapshot {
	std::set<std::string> links, addrs, routes;
	bool operator==(const snapshot &o) const
	{
		return links == o.links && addrs == o.addrs && routes == o.routes;
	}
};
snapshot kernel_snapshot();
snapshot cache_snapshot();
std::string diff(const snapshot &a, const snapshot &b);

} // namespace netmon_test
