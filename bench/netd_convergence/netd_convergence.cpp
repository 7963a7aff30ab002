// Convergence of the network daemon, observed from outside through netlink:
// the time from rewriting /data/etc/eth.conf with a new static address to
// that address being present in the kernel. Runs inside the phone's
// namespace of the device sandbox (run.sh), next to a running kest_netd.
//
//   netd_convergence daemon RUNS   the daemon applies each rewrite
//   netd_convergence direct RUNS   baseline: the same address change sent to
//                                  the kernel directly, no daemon involved
//
// Prints one line: mode, runs, median, 10th and 90th percentile, min, max
// in milliseconds.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int open_monitor()
{
	const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_IPV4_IFADDR;
	if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		perror("netlink");
		exit(1);
	}
	return s;
}

// Waits until the kernel reports addr (network order) added to ifindex.
// Returns false after timeout_ms.
bool wait_for_address(int s, int ifindex, uint32_t addr, int timeout_ms)
{
	const double end = now_ms() + timeout_ms;
	alignas(nlmsghdr) char buf[16384];
	for (;;) {
		const int left = static_cast<int>(end - now_ms());
		if (left <= 0)
			return false;
		pollfd p{s, POLLIN, 0};
		if (poll(&p, 1, left) <= 0)
			continue;
		ssize_t got = recv(s, buf, sizeof buf, 0);
		if (got <= 0)
			continue;
		int n = static_cast<int>(got);
		// The netlink walking macros compare the header's unsigned length with
		// the signed remainder; the remainder must stay signed to end the walk.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
		for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
			if (nh->nlmsg_type != RTM_NEWADDR)
				continue;
			const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
			if (static_cast<int>(ifa->ifa_index) != ifindex)
				continue;
			int len = static_cast<int>(IFA_PAYLOAD(nh));
			for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
				if (a->rta_type == IFA_LOCAL && memcmp(RTA_DATA(a), &addr, 4) == 0)
					return true;
			}
		}
#pragma GCC diagnostic pop
	}
}

void write_settings(const char *ip)
{
	char text[256];
	const int n = snprintf(text, sizeof text,
			       "dhcp-client: no\nip-address: %s\nnet-mask: 255.255.255.0\ngateway: 10.99.0.1\n", ip);
	FILE *f = fopen("/data/etc/eth.conf", "w");
	if (f == nullptr || fwrite(text, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
		perror("/data/etc/eth.conf");
		exit(1);
	}
	fclose(f);	// the daemon's watch reports the close
}

void send_address(int type, int ifindex, uint32_t addr)
{
	struct {
		nlmsghdr nh;
		ifaddrmsg ifa;
		char attrs[64];
	} rq{};
	rq.nh.nlmsg_type = static_cast<uint16_t>(type);
	rq.nh.nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_REPLACE : 0);
	rq.ifa.ifa_family = AF_INET;
	rq.ifa.ifa_prefixlen = 24;
	rq.ifa.ifa_index = static_cast<uint32_t>(ifindex);
	auto *a = reinterpret_cast<rtattr *>(rq.attrs);
	a->rta_type = IFA_LOCAL;
	a->rta_len = RTA_LENGTH(4);
	memcpy(RTA_DATA(a), &addr, 4);
	rq.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg)) + RTA_ALIGN(a->rta_len);
	static int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	sockaddr_nl k{};
	k.nl_family = AF_NETLINK;
	sendto(s, &rq, rq.nh.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&k), sizeof k);
}

double pct(std::vector<double> v, double p)
{
	std::sort(v.begin(), v.end());
	const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[i];
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[1], "daemon") != 0 && strcmp(argv[1], "direct") != 0)) {
		fprintf(stderr, "usage: %s daemon|direct RUNS\n", argv[0]);
		return 2;
	}
	const bool daemon = strcmp(argv[1], "daemon") == 0;
	const int runs = atoi(argv[2]);
	const int ifindex = static_cast<int>(if_nametoindex("eth0"));
	if (ifindex == 0 || runs < 1) {
		fprintf(stderr, "no eth0 or bad run count\n");
		return 1;
	}
	const int s = open_monitor();
	std::vector<double> ms;
	uint32_t previous = 0;
	for (int i = 0; i < runs; ++i) {
		char ip[16];
		// The daemon starts on .40: every run moves to the other address.
		snprintf(ip, sizeof ip, "10.99.0.%d", 41 - i % 2);
		uint32_t addr = 0;
		inet_pton(AF_INET, ip, &addr);
		const double t0 = now_ms();
		if (daemon) {
			write_settings(ip);
		} else {
			if (previous != 0)
				send_address(RTM_DELADDR, ifindex, previous);
			send_address(RTM_NEWADDR, ifindex, addr);
		}
		if (!wait_for_address(s, ifindex, addr, 2000)) {
			fprintf(stderr, "run %d: %s never appeared\n", i, ip);
			return 1;
		}
		ms.push_back(now_ms() - t0);
		previous = addr;
		// Let the round settle (old address removal, gateway, quiet period)
		// so that runs do not overlap.
		usleep(60 * 1000);
	}
	printf("%s runs=%d median=%.2f p10=%.2f p90=%.2f min=%.2f max=%.2f ms\n", argv[1], runs, pct(ms, 0.5),
	       pct(ms, 0.1), pct(ms, 0.9), pct(ms, 0.0), pct(ms, 1.0));
	return 0;
}
