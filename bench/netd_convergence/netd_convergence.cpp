// Convergence of the network daemon, observed from outside through netlink:
// the time from a change (a rewrite of /data/etc/eth.conf, or another
// program disturbing eth0) to the kernel holding the whole wanted state:
// eth0 up, its IPv4 addresses with prefix and label, and every main-table
// route over it (subnet route, gateway, 224.0.0.0/4). Runs inside the
// phone's namespace of the device sandbox (run.sh).
//
//   netd_convergence daemon KIND RUNS   kest_netd runs and does the work
//   netd_convergence direct KIND RUNS   baseline without the daemon: the
//       same change and the requests that restore the wanted state, sent
//       at once by this program (for the DHCP kinds: the client started
//       directly, so the figure is what the client itself takes)
//
// KIND: static_same (other address, same subnet), static_subnet (other
// subnet and gateway), link_down (eth0 set down by another program),
// addr_removed (eth0's address removed by another program), to_dhcp
// (static -> DHCP), to_static (DHCP -> static), dhcp_change (another
// setting under DHCP: the client is restarted).
//
// Prints one line: mode, kind, runs, median, p90, min, max in milliseconds.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int nl_socket(unsigned groups)
{
	const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	sockaddr_nl sa{};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = groups;
	if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		perror("netlink");
		exit(1);
	}
	int size = 1 << 20;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	return s;
}

int ifindex;
unsigned seq = 1;

std::string v4(const void *p)
{
	char t[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, p, t, sizeof t);
	return t;
}

// A lease from dnsmasq's pool reads as LEASE (see the sandbox tests).
std::string lease_or(const std::string &a)
{
	in_addr x{};
	inet_pton(AF_INET, a.c_str(), &x);
	const uint32_t h = ntohl(x.s_addr);
	return (h >> 8) == ((10u << 16) | (99u << 8) | 0u) && (h & 255) >= 100 && (h & 255) <= 149 ? "LEASE" : a;
}

// The walking macros compare the header's unsigned length with the signed
// remainder; the remainder must stay signed to end the walk.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

// One dump (RTM_GETLINK/GETADDR/GETROUTE) on its own socket, each message
// handed to f.
template <typename F>
void dump(int type, F f)
{
	static int s = nl_socket(0);
	struct {
		nlmsghdr nh;
		rtgenmsg g;
	} rq{};
	rq.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
	rq.nh.nlmsg_type = static_cast<uint16_t>(type);
	rq.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	rq.nh.nlmsg_seq = ++seq;
	rq.g.rtgen_family = AF_INET;
	if (send(s, &rq, rq.nh.nlmsg_len, 0) < 0) {
		perror("dump");
		exit(1);
	}
	alignas(nlmsghdr) static char buf[65536];
	for (;;) {
		int n = static_cast<int>(recv(s, buf, sizeof buf, 0));
		if (n <= 0)
			return;
		for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
			if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR)
				return;
			f(nh);
		}
	}
}

// The kernel's state of eth0, as in the sandbox tests.
std::set<std::string> kernel_state()
{
	std::set<std::string> st;
	dump(RTM_GETLINK, [&](nlmsghdr *nh) {
		const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
		if (ifi->ifi_index == ifindex)
			st.insert(std::string("link up=") + ((ifi->ifi_flags & IFF_UP) ? "true" : "false"));
	});
	dump(RTM_GETADDR, [&](nlmsghdr *nh) {
		const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
		if (static_cast<int>(ifa->ifa_index) != ifindex || ifa->ifa_family != AF_INET)
			return;
		std::string local, label;
		int len = static_cast<int>(IFA_PAYLOAD(nh));
		for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
			if (a->rta_type == IFA_LOCAL)
				local = v4(RTA_DATA(a));
			else if (a->rta_type == IFA_LABEL)
				label = static_cast<const char *>(RTA_DATA(a));
		}
		st.insert("addr " + lease_or(local) + "/" + std::to_string(ifa->ifa_prefixlen) + " " + label);
	});
	dump(RTM_GETROUTE, [&](nlmsghdr *nh) {
		const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(nh));
		if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN)
			return;
		std::string dst = "default", gw = "-";
		int oif = -1;
		int len = static_cast<int>(RTM_PAYLOAD(nh));
		for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
			if (a->rta_type == RTA_DST)
				dst = v4(RTA_DATA(a)) + "/" + std::to_string(rt->rtm_dst_len);
			else if (a->rta_type == RTA_GATEWAY)
				gw = v4(RTA_DATA(a));
			else if (a->rta_type == RTA_OIF)
				memcpy(&oif, RTA_DATA(a), sizeof oif);
		}
		if (oif != ifindex)
			return;
		const char *proto = rt->rtm_protocol == RTPROT_KERNEL ? "kernel"
				    : rt->rtm_protocol == RTPROT_STATIC ? "static"
				    : rt->rtm_protocol == 16	       ? "dhcp"
								       : "other";
		st.insert("route " + dst + " via " + gw + " " + proto);
	});
	return st;
}

#pragma GCC diagnostic pop

struct setting {
	bool dhcp;
	const char *ip;
	const char *net;	// its /24
	const char *gw;
};

std::set<std::string> wanted(const setting &s)
{
	if (s.dhcp)
		return {"link up=true", "addr LEASE/24 eth0", "route 10.99.0.0/24 via - dhcp",
			"route default via 10.99.0.1 dhcp", "route 224.0.0.0/4 via - static"};
	return {"link up=true", std::string("addr ") + s.ip + "/24 eth0",
		std::string("route ") + s.net + "/24 via - kernel", std::string("route default via ") + s.gw + " static",
		"route 224.0.0.0/4 via - static"};
}

void write_settings(const setting &s, int http_port)
{
	char text[256];
	const int n = s.dhcp ? snprintf(text, sizeof text, "dhcp-client: yes\nhttp-port: %d\n", http_port)
			     : snprintf(text, sizeof text,
					"dhcp-client: no\nip-address: %s\nnet-mask: 255.255.255.0\ngateway: %s\nhttp-port: %d\n",
					s.ip, s.gw, http_port);
	FILE *f = fopen("/data/etc/eth.conf", "w");
	if (f == nullptr || fwrite(text, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
		perror("/data/etc/eth.conf");
		exit(1);
	}
	fclose(f);	// the daemon's watch reports the close
}

// --- direct requests (the baseline) ---------------------------------------

int request_socket()
{
	static int s = nl_socket(0);
	return s;
}

struct request {
	nlmsghdr nh;
	union {
		ifaddrmsg ifa;
		rtmsg rt;
		ifinfomsg ifi;
	};
	char attrs[64];
	size_t len;

	request(int type, int flags, size_t body)
	{
		memset(static_cast<void *>(this), 0, sizeof *this);
		nh.nlmsg_type = static_cast<uint16_t>(type);
		nh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
		nh.nlmsg_seq = ++seq;
		len = NLMSG_LENGTH(body);
	}
	void attr(int type, const void *d, size_t n)
	{
		auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&nh) + NLMSG_ALIGN(len));
		a->rta_type = static_cast<uint16_t>(type);
		a->rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
		memcpy(RTA_DATA(a), d, n);
		len = NLMSG_ALIGN(len) + RTA_ALIGN(a->rta_len);
	}
	void send_it()
	{
		nh.nlmsg_len = static_cast<uint32_t>(len);
		sockaddr_nl k{};
		k.nl_family = AF_NETLINK;
		sendto(request_socket(), &nh, len, 0, reinterpret_cast<sockaddr *>(&k), sizeof k);
		char buf[4096];
		recv(request_socket(), buf, sizeof buf, 0);	// the acknowledgement
	}
};

uint32_t ip_of(const char *t)
{
	in_addr a{};
	inet_pton(AF_INET, t, &a);
	return a.s_addr;
}

void direct_address(int type, const char *ip)
{
	request rq(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0, sizeof(ifaddrmsg));
	rq.ifa.ifa_family = AF_INET;
	rq.ifa.ifa_prefixlen = 24;
	rq.ifa.ifa_index = static_cast<uint32_t>(ifindex);
	const uint32_t a = ip_of(ip);
	rq.attr(IFA_LOCAL, &a, 4);
	if (type == RTM_NEWADDR)
		rq.attr(IFA_LABEL, "eth0", 5);
	rq.send_it();
}

void direct_route(int type, const char *dst, int prefix, const char *gw)
{
	request rq(type, type == RTM_NEWROUTE ? NLM_F_CREATE : 0, sizeof(rtmsg));
	rq.rt.rtm_family = AF_INET;
	rq.rt.rtm_dst_len = static_cast<uint8_t>(prefix);
	rq.rt.rtm_table = RT_TABLE_MAIN;
	rq.rt.rtm_protocol = RTPROT_STATIC;
	rq.rt.rtm_scope = gw != nullptr ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	rq.rt.rtm_type = RTN_UNICAST;
	if (prefix != 0) {
		const uint32_t d = ip_of(dst);
		rq.attr(RTA_DST, &d, 4);
	}
	if (gw != nullptr) {
		const uint32_t g = ip_of(gw);
		rq.attr(RTA_GATEWAY, &g, 4);
	}
	rq.attr(RTA_OIF, &ifindex, 4);
	rq.send_it();
}

void direct_link(bool up)
{
	request rq(RTM_NEWLINK, 0, sizeof(ifinfomsg));
	rq.ifi.ifi_index = ifindex;
	rq.ifi.ifi_flags = up ? IFF_UP : 0;
	rq.ifi.ifi_change = IFF_UP;
	rq.send_it();
}

// What a program that knows the answer sends to go from `from` to `to`:
// the old address goes first (with promote_secondaries 0 a new address of
// the same subnet would go with it), then the new one, the gateway and the
// multicast route, which the kernel flushed with the last address.
void direct_static(const setting &from, const setting &to)
{
	direct_address(RTM_DELADDR, from.ip);
	direct_address(RTM_NEWADDR, to.ip);
	direct_route(RTM_NEWROUTE, nullptr, 0, to.gw);
	direct_route(RTM_NEWROUTE, "224.0.0.0", 4, nullptr);
}

void restore_static(const setting &s)
{
	direct_address(RTM_NEWADDR, s.ip);
	direct_route(RTM_NEWROUTE, nullptr, 0, s.gw);
	direct_route(RTM_NEWROUTE, "224.0.0.0", 4, nullptr);
}

// Removes every IPv4 address of eth0 (the kernel flushes the routes over it
// with the last one): a clean start for the baseline.
void direct_flush()
{
	std::vector<std::pair<uint32_t, int>> addrs;
	dump(RTM_GETADDR, [&](nlmsghdr *nh) {
		const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
		if (static_cast<int>(ifa->ifa_index) != ifindex || ifa->ifa_family != AF_INET)
			return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
		int len = static_cast<int>(IFA_PAYLOAD(nh));
		for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
			if (a->rta_type == IFA_LOCAL) {
				uint32_t v;
				memcpy(&v, RTA_DATA(a), 4);
				addrs.emplace_back(v, ifa->ifa_prefixlen);
			}
#pragma GCC diagnostic pop
	});
	for (const auto &a : addrs) {
		request rq(RTM_DELADDR, 0, sizeof(ifaddrmsg));
		rq.ifa.ifa_family = AF_INET;
		rq.ifa.ifa_prefixlen = static_cast<uint8_t>(a.second);
		rq.ifa.ifa_index = static_cast<uint32_t>(ifindex);
		rq.attr(IFA_LOCAL, &a.first, 4);
		rq.send_it();
	}
}

// The pid in the client's pid file (the adapter), or -1.
int client_pid()
{
	FILE *f = fopen("/data/misc/dhcp/dhcpcd-eth0.pid", "r");
	int pid = -1;
	if (f != nullptr) {
		if (fscanf(f, "%d", &pid) != 1)
			pid = -1;
		fclose(f);
	}
	return pid;
}

pid_t client = -1;

void stop_client()
{
	if (client > 0) {
		kill(client, SIGTERM);
		for (int i = 0; i < 400; ++i) {
			FILE *f = fopen("/data/misc/dhcp/dhcpcd-eth0.pid", "r");
			if (f == nullptr)
				break;
			fclose(f);
			usleep(10000);
		}
		client = -1;
	}
}

// The client alone, as the daemon starts it (the adapter goes to the
// background and leaves its pid file).
void start_client()
{
	if (system("/system/bin/dhcpcd -b -h bench -i kest-bench -I 01:02:4B:45:53:54:01 eth0 -t 90 >/dev/null 2>&1") !=
	    0) {
		fprintf(stderr, "client did not start\n");
		exit(1);
	}
	client = client_pid();
}

// Waits until the kernel shows want (and, when old_client is given, a new
// client runs: a restarted client's lease looks like the old one); the
// kernel is looked at after every notification and at least every 5 ms.
// Returns the ms since t0, or -1.
double wait_for(int mon, const std::set<std::string> &want, double t0, int timeout_ms, int old_client = 0)
{
	alignas(nlmsghdr) static char buf[65536];
	for (;;) {
		if ((old_client == 0 || (client_pid() > 0 && client_pid() != old_client)) && kernel_state() == want)
			return now_ms() - t0;
		if (now_ms() - t0 > timeout_ms)
			return -1;
		pollfd p{mon, POLLIN, 0};
		if (poll(&p, 1, 5) > 0)
			while (recv(mon, buf, sizeof buf, MSG_DONTWAIT) > 0) {
			}
	}
}

void print_diff(const std::set<std::string> &want)
{
	const auto got = kernel_state();
	for (const auto &w : want)
		if (!got.count(w))
			fprintf(stderr, "  - %s\n", w.c_str());
	for (const auto &g : got)
		if (!want.count(g))
			fprintf(stderr, "  + %s\n", g.c_str());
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
	const std::vector<std::string> kinds = {"static_same", "static_subnet", "link_down", "addr_removed",
						"to_dhcp",     "to_static",     "dhcp_change"};
	if (argc != 4 || (strcmp(argv[1], "daemon") != 0 && strcmp(argv[1], "direct") != 0) ||
	    std::find(kinds.begin(), kinds.end(), argv[2]) == kinds.end()) {
		fprintf(stderr, "usage: %s daemon|direct KIND RUNS\n", argv[0]);
		return 2;
	}
	const bool daemon = strcmp(argv[1], "daemon") == 0;
	const std::string kind = argv[2];
	const int runs = atoi(argv[3]);
	ifindex = static_cast<int>(if_nametoindex("eth0"));
	if (ifindex == 0 || runs < 1) {
		fprintf(stderr, "no eth0 or bad run count\n");
		return 1;
	}
	const int mon = nl_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
	const setting a{false, "10.99.0.40", "10.99.0.0", "10.99.0.1"};
	const setting b{false, "10.99.0.41", "10.99.0.0", "10.99.0.1"};
	const setting c{false, "10.98.0.40", "10.98.0.0", "10.98.0.1"};
	const setting d{true, nullptr, nullptr, nullptr};
	const bool dhcp_kind = kind == "to_dhcp" || kind == "to_static" || kind == "dhcp_change";

	// Where every run starts: the daemon is there already (run.sh), the
	// baseline puts it there itself.
	const setting &start = kind == "to_static" || kind == "dhcp_change" ? d : a;
	int port = 80;
	if (daemon) {
		write_settings(start, ++port);
	} else if (!start.dhcp) {
		direct_link(true);
		direct_flush();
		restore_static(start);
	} else {
		direct_link(true);
		direct_flush();
		start_client();
		direct_route(RTM_NEWROUTE, "224.0.0.0", 4, nullptr);
	}
	if (wait_for(mon, wanted(start), now_ms(), 30000) < 0) {
		fprintf(stderr, "%s %s: start state not reached\n", argv[1], argv[2]);
		print_diff(wanted(start));
		return 1;
	}
	std::vector<double> ms;
	const setting *cur = &start;
	// The DHCP switches are measured one way only: twice the transitions.
	const int transitions = kind == "to_dhcp" || kind == "to_static" ? 2 * runs : runs;
	for (int i = 0; i < transitions; ++i) {
		const setting *next = cur;
		if (kind == "static_same")
			next = cur == &a ? &b : &a;
		else if (kind == "static_subnet")
			next = cur == &a ? &c : &a;
		else if (kind == "to_dhcp" || kind == "to_static")
			next = cur == &d ? &a : &d;
		const bool measured = kind == "to_dhcp" ? next == &d : kind == "to_static" ? next != &d : true;
		const int old_client = kind == "dhcp_change" ? client_pid() : 0;
		const double t0 = now_ms();
		if (kind == "link_down" || kind == "addr_removed") {
			if (kind == "link_down")
				direct_link(false);
			else
				direct_address(RTM_DELADDR, cur->ip);
			if (!daemon) {
				if (kind == "link_down")
					direct_link(true);
				restore_static(*cur);
			}
		} else if (daemon) {
			write_settings(*next, ++port);
		} else if (!cur->dhcp && !next->dhcp) {
			direct_static(*cur, *next);
		} else if (next->dhcp) {
			// The client alone: stop the old one, clear the static address,
			// start it; its lease is what the figure waits for.
			stop_client();
			if (!cur->dhcp)
				direct_address(RTM_DELADDR, cur->ip);
			start_client();
			direct_route(RTM_NEWROUTE, "224.0.0.0", 4, nullptr);
		} else {
			stop_client();
			restore_static(*next);
		}
		const double t = wait_for(mon, wanted(*next), t0, 30000, old_client);
		if (t < 0) {
			fprintf(stderr, "%s %s run %d: not converged in 30 s\n", argv[1], argv[2], i);
			print_diff(wanted(*next));
			return 1;
		}
		if (measured)
			ms.push_back(t);
		cur = next;
		// Let the round settle (the daemon's later check, a released
		// client's last removals) so that runs do not overlap.
		usleep(dhcp_kind ? 400 * 1000 : 150 * 1000);
		if (wait_for(mon, wanted(*cur), now_ms(), 5000) < 0) {
			fprintf(stderr, "%s %s run %d: the state changed after converging\n", argv[1], argv[2], i);
			print_diff(wanted(*cur));
			return 1;
		}
	}
	if (!daemon)
		stop_client();
	printf("%-6s %-13s runs=%zu median=%.2f p90=%.2f min=%.2f max=%.2f ms\n", argv[1], argv[2], ms.size(),
	       pct(ms, 0.5), pct(ms, 0.9), pct(ms, 0.0), pct(ms, 1.0));
	return 0;
}
