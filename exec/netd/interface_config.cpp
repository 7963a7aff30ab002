// Interface and gateway configuration: settings onto the VoIP interface, and
// the address and route reconciliation steps.
#include "interface_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ifmgr.h"
#include "interface.h"
#include "kest_systemcall.h"
#include "kestlog.h"
#include "netd_main.h"
#include "routes.h"
#include "kest_pbxtype.h"

#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)
#define NETD_DEBUG(...) NETD_LOG(KESTLOG_LEVEL_DEBUG, __VA_ARGS__)

namespace {

constexpr const char *kResolvSwitch = "/data/etc/resolv.switch";
constexpr const char *kResolvConf = "/data/etc/resolv.conf";
constexpr const char *kOptionList =
	"tftp_server_name, bootfile_name, vendor_encapsulated_options, vlan_id, vlan_qos, ntp_servers";

void pid_file_name(char *out, size_t size, const char *ifname)
{
	snprintf(out, size, "/data/misc/dhcp/dhcpcd-%s.pid", ifname);
}

void signal_release(int pid)
{
	NETD_DEBUG("kest_netd: Signalling dhcpcd to release address.");
	kill(pid, SIGHUP);
}

void v4_text(const in_addr &a, char *out)
{
	inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
}

void mask_text(int prefix, char *out)
{
	in_addr m{};
	m.s_addr = prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFU : ~((1U << (32 - prefix)) - 1U));
	v4_text(m, out);
}

void log_route(const char *fmt_tail, const net_route &r)
{
	char dst[INET_ADDRSTRLEN];
	char via[INET_ADDRSTRLEN];
	v4_text(r.v4_dst, dst);
	v4_text(r.v4_via, via);
	NETD_DEBUG("kest_netd: route %s/%d=>%s metric %d oif %d%s", dst, r.prefix, via, r.metric, r.oif_index,
		   fmt_tail);
}

bool v4_equal(const in_addr &a, const in_addr &b) { return a.s_addr == b.s_addr; }

// Whether the daemon has put settings onto (or taken them off) a record in
// this run. Until then the kernel's addresses are not the daemon's to judge:
// the start-up dump reports them before the settings are applied, and an
// empty record would have every address removed, the static one as well as
// a live lease of a client that outlived the previous daemon.
bool configured[IF_STATE_COUNT];

bool *configured_flag(const if_state *state)
{
	const ptrdiff_t i = state - if_states;
	return i >= 0 && i < IF_STATE_COUNT ? &configured[i] : nullptr;
}

bool was_configured(const if_state *state)
{
	const bool *f = configured_flag(state);
	return f != nullptr && *f;
}

void mark_configured(const if_state *state)
{
	if (bool *f = configured_flag(state))
		*f = true;
}

void point_resolver_at_static(void)
{
	NETD_DEBUG("kest_netd: symlink %s -> %s", kResolvSwitch, kResolvConf);
	unlink(kResolvSwitch);
	if (symlink(kResolvConf, kResolvSwitch) != 0)
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: symlink %s -> %s failed", kResolvSwitch, kResolvConf);
}

void start_dhcp_client(if_state *state)
{
	char exe[512] = {};
	if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0)
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: readlink failed");

	char pidfile[64];
	pid_file_name(pidfile, sizeof pidfile, state->name);
	unlink(pidfile);

	setup_interface_config(state);
	setup_gateway_config();

	net_interface_t eth0 = ifmgr_get_interface("eth0", 0);
	if (eth0 == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Unable to get interface info for eth0");
		return;
	}
	NETD_DEBUG("kest_netd: Starting dhcpcd");
	char hostname[17];
	char command[512];
	const int hn = netd_dhcp_hostname(hostname, sizeof hostname, kest_getPbxName(1), eth0->macaddr);
	const int cl = netd_dhcp_command(command, sizeof command, hn < 0 ? "" : hostname, kest_getPbxHostName(),
					 eth0->macaddr, exe, state->name);
	ifmgr_put_interface(eth0);
	if (cl < 0) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: command %s failed", command);
		return;
	}
	// kest_system marks our descriptors close-on-exec first: the client
	// lives on after this call and must not hold the netlink socket or the
	// inotify descriptor.
	if (kest_system(command) < 0)
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: command %s failed", command);
}

// A DHCP client that was released can still delete "its" subnet route
// after the static address of the same subnet is in place, and the route
// it deletes is the kernel's own one of the static address: the address
// stays, the subnet becomes unreachable and the gateway is refused. The
// kernel makes that route only together with the address, so the address is
// set again. Only for a record whose wanted address stands alone in its
// subnet: a secondary never has a subnet route of its own.
void restore_subnet_routes(const net_route_t *routes)
{
	for (if_state &s : if_states) {
		in_addr want{};
		const int prefix = get_prefix(s.netmask);
		if (!was_configured(&s) || s.dhcp != 0 || s.index < 0 || s.ipaddr[0] == '\0' ||
		    s.netmask[0] == '\0' || prefix <= 0 || prefix >= 32 || inet_pton(AF_INET, s.ipaddr, &want) != 1)
			continue;
		const uint32_t mask = htonl(~uint32_t{0} << (32 - prefix));
		net_address_t *addrs = nullptr;
		if (ifmgr_get_interface_addresses(s.name, AF_INET, &addrs) < 0 || addrs == nullptr)
			continue;
		bool present = false;
		bool alone = true;
		for (net_address_t *a = addrs; *a != nullptr; ++a) {
			if (v4_equal((*a)->v4_addr, want) && (*a)->prefix == prefix && strcmp((*a)->label, s.name) == 0)
				present = true;
			else if (((*a)->v4_addr.s_addr & mask) == (want.s_addr & mask))
				alone = false;
		}
		ifmgr_put_addresses(addrs);
		if (!present || !alone)
			continue;
		bool routed = false;
		for (const net_route_t *r = routes; *r != nullptr && !routed; ++r)
			routed = (*r)->prefix == prefix && (*r)->v4_dst.s_addr == (want.s_addr & mask) &&
				 (*r)->v4_via.s_addr == 0 && (*r)->oif_index == s.index;
		if (routed)
			continue;
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: subnet route of %s/%d missing, setting the address again",
			 s.ipaddr, prefix);
		del_address(s.index, s.ipaddr, prefix);
		setup_address(s.index, s.ipaddr, prefix, s.name);
	}
}

}  // namespace

int netd_dhcp_hostname(char *out, size_t size, const char *short_name, const char *mac)
{
	if (mac == nullptr || strlen(mac) < 17)
		return -1;
	return snprintf(out, size, "%.7s-%.2s-%.2s-%.2s", short_name != nullptr ? short_name : "", mac + 9,
			mac + 12, mac + 15);
}

int netd_dhcp_command(char *out, size_t size, const char *hostname, const char *vendor, const char *mac,
		      const char *exe, const char *ifname)
{
	const int n = snprintf(out, size, "dhcpcd -b -h \"%s\" -i \"%s\" -I 01:%s -c %s %s -t 90 -o \"%s\"",
			       hostname, vendor != nullptr ? vendor : "", mac, exe, ifname, kOptionList);
	if (n < 0 || static_cast<size_t>(n) >= size)
		return -1;
	return n;
}

int get_dhcp_pid(const char *ifname)
{
	char pidfile[64];
	pid_file_name(pidfile, sizeof pidfile, ifname);
	const int fd = open(pidfile, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char buf[513] = {};
	const ssize_t n = read(fd, buf, 512);
	close(fd);
	if (n < 0) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: read failed");
		return 0;
	}
	const int pid = atoi(buf);
	if (pid <= 0)
		return 0;
	char dir[32];
	snprintf(dir, sizeof dir, "/proc/%d", pid);
	struct stat st{};
	return stat(dir, &st) == 0 ? pid : 0;
}

void configure_interface(if_state *state, kest_EthParams *p)
{
	NETD_DEBUG("kest_netd: Configuring interface %s, dhcp=%d, ip=%s, netmask=%s, gateway=%s", state->name,
		   p->dhcp ? 1 : 0, p->ownIP, p->netmask, p->gateway);
	const int pid = get_dhcp_pid(state->name);
	state->dhcp = p->dhcp ? 1 : 0;
	const bool first = !was_configured(state);
	mark_configured(state);

	if (!p->dhcp) {
		if (pid > 0)
			signal_release(pid);
		snprintf(state->ipaddr, sizeof state->ipaddr, "%s", p->ownIP);
		snprintf(state->netmask, sizeof state->netmask, "%s", p->netmask);
		drop_gateways(state);
		add_gateway(p->gateway, 0, state);
		setup_interface_config(state);
		setup_gateway_config();
		point_resolver_at_static();
		return;
	}

	// A client already running at the first configuration of this run was
	// started by the previous daemon and holds the live lease: it is kept
	// (renewed) rather than stopped, so a restart neither drops the lease
	// address nor races the old client's release against the new one.
	// A client found after a static configuration of this run is one that
	// was told to release and is on its way out: renewing it would leave
	// the interface with neither the static address nor a lease, so it is
	// stopped and a new one started like any other.
	if (pid > 0 && first) {
		NETD_DEBUG("kest_netd: Signalling dhcpcd to renew address.");
		kill(pid, SIGALRM);
		return;
	}
	if (pid > 0)
		kill(pid, SIGTERM);
	state->ipaddr[0] = '\0';
	state->netmask[0] = '\0';
	// The configured list holds the gateways of statically configured
	// interfaces only: under DHCP the client installs the router, and a
	// static gateway left behind would be re-added (or refused) forever.
	drop_gateways(state);
	start_dhcp_client(state);
}

void deconfigure_interface(if_state *state)
{
	const int pid = get_dhcp_pid(state->name);
	NETD_DEBUG("kest_netd: Deconfiguring interface %s", state->name);
	mark_configured(state);
	if (pid > 0)
		signal_release(pid);
	state->ipaddr[0] = '\0';
	state->netmask[0] = '\0';
	setup_interface_config(state);
	setup_gateway_config();
}

void setup_interface_config(if_state *state)
{
	if (request_pending()) {
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s (%s): requests pending", "setup_interface_config",
			 state->name);
		state->pending = 1;
		return;
	}
	state->pending = 0;
	if (!was_configured(state)) {
		NETD_DEBUG("kest_netd: %s (%s): not configured yet", "setup_interface_config", state->name);
		return;
	}
	net_address_t *addrs = nullptr;
	if (ifmgr_get_interface_addresses(state->name, AF_INET, &addrs) < 0 || addrs == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: %s: Interface %s not found.", "setup_interface_config",
			 state->name);
		return;
	}
	// Compared as numbers: "255.0.255.0" or "24" in the settings and the
	// canonical text made from the kernel's prefix never match as text, and
	// the address would be removed and added again for ever.
	in_addr want_addr{};
	const int want_prefix = get_prefix(state->netmask);
	const bool want = state->ipaddr[0] != '\0' && state->netmask[0] != '\0' &&
			  inet_pton(AF_INET, state->ipaddr, &want_addr) == 1;
	char addr[INET_ADDRSTRLEN];
	char mask[INET_ADDRSTRLEN];
	for (net_address_t *a = addrs; *a != nullptr; ++a) {
		v4_text((*a)->v4_addr, addr);
		NETD_DEBUG("kest_netd: address %s/%d label %s", addr, (*a)->prefix, (*a)->label);
	}
	const auto is_wanted = [&](net_address_t a) {
		v4_text(a->v4_addr, addr);
		mask_text(a->prefix, mask);
		return want && v4_equal(a->v4_addr, want_addr) && a->prefix == want_prefix &&
		       strcmp(a->label, state->name) == 0;
	};
	// The wanted address goes in before the others are dropped, so that the
	// interface never passes through having no address (the kernel then
	// flushes its routes). Not when an address to drop has the same local
	// address and prefix (another label: the kernel would refuse the new
	// one), nor when one has the same subnet and prefix: the new address
	// would become its secondary and go with it (promote_secondaries 0), a
	// request and a round of events for nothing.
	bool found = false;
	bool clash = false;
	const uint32_t want_mask = want_prefix <= 0	 ? 0
				   : want_prefix >= 32 ? ~uint32_t{0}
						       : htonl(~uint32_t{0} << (32 - want_prefix));
	for (net_address_t *a = addrs; *a != nullptr; ++a) {
		if (is_wanted(*a))
			found = true;
		else if (want && (*a)->prefix == want_prefix &&
			 ((*a)->v4_addr.s_addr & want_mask) == (want_addr.s_addr & want_mask))
			clash = true;
	}
	const bool add_first = want && !found && !clash;
	if (add_first) {
		NETD_DEBUG("kest_netd: setting address %s/%s", state->ipaddr, state->netmask);
		setup_address(state->index, state->ipaddr, get_prefix(state->netmask), state->name);
	}
	for (net_address_t *a = addrs; *a != nullptr; ++a) {
		if (is_wanted(*a)) {
			NETD_DEBUG("kest_netd: address %s/%s already set with label %s", addr, mask, (*a)->label);
			found = true;
		} else {
			NETD_DEBUG("kest_netd: dropping address %s/%s with label %s", addr, mask, (*a)->label);
			del_address(state->index, addr, (*a)->prefix);
		}
	}
	if (!found && want && !add_first) {
		NETD_DEBUG("kest_netd: setting address %s/%s", state->ipaddr, state->netmask);
		setup_address(state->index, state->ipaddr, get_prefix(state->netmask), state->name);
	}
	ifmgr_put_addresses(addrs);
}

void setup_gateway_config(void)
{
	if (request_pending()) {
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s: requests pending", "setup_gateway_config");
		route_pending = 1;
		return;
	}
	route_pending = 0;
	net_route_t *routes = nullptr;
	if (ifmgr_get_routes(nullptr, AF_INET, &routes) < 0 || routes == nullptr)
		return;

	NETD_DEBUG("kest_netd: %s Current:", "setup_gateway_config");
	for (net_route_t *r = routes; *r != nullptr; ++r)
		log_route("", **r);
	NETD_DEBUG("kest_netd: %s Config:", "setup_gateway_config");
	for (net_route_entry *e = get_first_route(); e != nullptr; e = LIST_NEXT(e, entries))
		log_route("", e->route);

	char dst[INET_ADDRSTRLEN];
	char via[INET_ADDRSTRLEN];
	// A route deleted below no longer counts as present when the configured
	// entries are matched, so a static route with a wrong metric is replaced
	// in the same run instead of one round later.
	size_t count = 0;
	while (routes[count] != nullptr)
		++count;
	std::vector<bool> deleted(count, false);
	for (size_t i = 0; i < count; ++i) {
		const net_route &r = *routes[i];
		if (r.kernel_route) {
			log_route(" was set by the kernel, leaving alone", r);
			continue;
		}
		if (!r.static_route) {
			log_route(" was not set by us, leaving alone", r);
			continue;
		}
		const net_route_entry *e = route_find(&r.v4_dst, r.prefix, &r.v4_via);
		if (e != nullptr && e->route.metric == r.metric && e->route.oif_index == r.oif_index) {
			log_route(" already set", r);
			continue;
		}
		v4_text(r.v4_dst, dst);
		v4_text(r.v4_via, via);
		deleted[i] = true;
		if (r.prefix != 0) {
			NETD_DEBUG("kest_netd: dropping route %s/%d=>%s oif %d", dst, r.prefix, via, r.oif_index);
			del_route(dst, r.prefix, nullptr, r.oif_index);
		} else {
			NETD_DEBUG("kest_netd: dropping gateway %s", via);
			del_route("0.0.0.0", 0, via, r.oif_index);
		}
	}

	for (net_route_entry *e = get_first_route(); e != nullptr; e = LIST_NEXT(e, entries)) {
		const net_route &c = e->route;
		bool present = false;
		for (size_t i = 0; i < count && !present; ++i) {
			if (deleted[i])
				continue;
			const net_route &r = *routes[i];
			if (c.prefix != 0)
				present = r.prefix == c.prefix && v4_equal(r.v4_dst, c.v4_dst);
			else
				present = v4_equal(r.v4_via, c.v4_via);
		}
		if (present)
			continue;
		v4_text(c.v4_dst, dst);
		v4_text(c.v4_via, via);
		if (c.prefix != 0) {
			NETD_DEBUG("kest_netd: setting route %s/%d=>%s oif=%d", dst, c.prefix, via, c.oif_index);
			setup_route(dst, c.prefix, nullptr, c.oif_index, c.metric);
		} else {
			NETD_DEBUG("kest_netd: setup gateway %s metric %d", via, c.metric);
			setup_route("0.0.0.0", 0, via, -1, c.metric);
		}
	}
	restore_subnet_routes(routes);
	ifmgr_put_routes(routes);
}
