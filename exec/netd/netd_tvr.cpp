// Network settings and the interface state machine.
#include "netd_tvr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "interface.h"
#include "interface_config.h"
#include "kest_systemcall.h"
#include "kestlog.h"
#include "netd_main.h"
#include "routes.h"

// Loads the network settings and moves the interfaces towards them one step at a time.
// reload_config fills params and, when they changed, the VLAN records derived from them;
// interface_setup compares these with the link state and index that if_change stores in if_states.
// Steps such as creating a VLAN or raising a link are only requested here, and the resulting cache
// event makes the main loop call interface_setup again to go further. The tables and settings are
// shared, unlocked globals, so calls belong on the main thread.
#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)

namespace {

constexpr const char *kEthConf = "/data/etc/eth.conf";
constexpr const char *kEthConfFactory = "/data/etc/eth.conf.factory";
constexpr const char *kDhcpOptions = "/tmp/dhcp_options";
constexpr const char *kMacFile = "/arche/macaddr";

int factory_test = -1;

int read_factory_test(void)
{
	char cmd[53];
	snprintf(cmd, sizeof cmd, "%s %s", "/system/bin/getprop", "ro.factorytest");
	FILE *p = popen(cmd, "r");
	if (p == nullptr)
		return -1;
	char out[92] = {};
	// Reading one byte less than the zeroed buffer holds keeps the text terminated for the parser.
	const size_t n = fread(out, 1, 91, p);
	const bool read_error = ferror(p) != 0;
	const int status = pclose(p);
	int value = 0;
	if (read_error || status == -1 || n == 0 || netd_parse_factory_test(out, &value) != 0)
		return -1;
	return value;
}

// First line of the factory MAC file, at most 17 characters; empty when the
// file is missing. *opened tells an empty file from a missing one.
void read_mac(char (&mac)[18], bool *opened)
{
	// The 18 bytes fit a MAC in aa:bb:cc:dd:ee:ff form, 17 characters, plus the terminator.
	mac[0] = '\0';
	FILE *f = fopen(kMacFile, "re");
	*opened = f != nullptr;
	if (f == nullptr)
		return;
	if (fgets(mac, sizeof mac, f) == nullptr)
		mac[0] = '\0';
	fclose(f);
	mac[strcspn(mac, "\r\n")] = '\0';
}

// The order is state, id, priority: "1 20 5" sets all three, while "1 20" leaves prio as it was.
void parse_vlan(const char *text, vlan_config *v)
{
	// Fields the text does not supply keep their previous values.
	sscanf(text, "%d %d %d", &v->state, &v->vlan_id, &v->prio);
}

}  // namespace

if_state if_states[IF_STATE_COUNT] = {
	{-1, 0, -1, 0, "eth0", {}, {}, 0},
	{-1, 0, -1, 0, "eth.phone", {}, {}, 0},
	{-1, 0, -1, 0, "eth.data", {}, {}, 0},
};

struct vlan_config vlan_configs[IF_STATE_COUNT] = {};
struct vlan_config external_vlan = {};
kest_EthParams params = {};
kest_EthParams current_params = {};

struct inotify_watch inotify_watches[] = {
	{kEthConf, -1},
	{kDhcpOptions, -1},
	{nullptr, -1},
};

// Base 0 accepts prefixes, so "0x1" gives 1 and "010" gives 8. Parsing may stop at a line end, and
// a blank line counts as 0. On failure *value is left untouched.
int netd_parse_factory_test(const char *text, int *value)
{
	// strtol sets errno only on failure, so a stale value would look like a range error.
	errno = 0;
	char *end = nullptr;
	const long v = strtol(text, &end, 0);
	if (errno != 0 || end == nullptr || (*end != '\0' && *end != '\n' && *end != '\r'))
		return -1;
	if (v < INT_MIN || v > INT_MAX)
		return -1;
	*value = static_cast<int>(v);
	return 0;
}

void netd_reset_factory_test(void) { factory_test = -1; }

// A settings change only raises a flag, so several writes in a row end in one reload after the
// quiet period.
void notify_file_changed(const char *name)
{
	NETD_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: %s: %s changed", "notify_file_changed", name);
	if (strcmp(name, kEthConf) == 0)
		config_changed = 1;
	else if (strcmp(name, kDhcpOptions) == 0)
		run_sntp();
}

if_state *get_if_state(const char *name)
{
	for (if_state &s : if_states)
		if (strcmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

int check_vpn_usage(void) { return params.useVPN ? 1 : 0; }

// Returns 1 only when new settings were applied; 0 covers both an unreadable file and unchanged
// content.
int reload_config(void)
{
	memcpy(&current_params, &params, sizeof params);
	timeval tv{};
	gettimeofday(&tv, nullptr);
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: time: %ld.%09ld", static_cast<long>(tv.tv_sec),
		 static_cast<long>(tv.tv_usec));

	// The result is kept for later reloads, including the 0 assumed after a failure; only
	// netd_reset_factory_test causes another read.
	if (factory_test < 0) {
		factory_test = read_factory_test();
		if (factory_test < 0) {
			NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: unable to get factory test property, assuming 0");
			factory_test = 0;
		}
		NETD_LOG(KESTLOG_LEVEL_DEBUG, "kest_netd: Factory test: %d", factory_test);
	}

	if (kest_readEthParams(factory_test != 0 ? kEthConfFactory : kEthConf, &params) != 0) {
		const int e = errno;
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: unable to read config file, %d: %s", e, strerror(e));
		return 0;
	}
	if (memcmp(&params, &current_params, sizeof params) == 0) {
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s: no changes", "reload_config");
		return 0;
	}

	// Only a switch of useVPN acts here. If the clock is not valid yet, the start is left to
	// netd_on_quiet_period, which checks check_vpn_usage once it becomes valid.
	if (params.useVPN && !current_params.useVPN) {
		if (time_valid)
			start_vpn();
	} else if (!params.useVPN && current_params.useVPN) {
		stop_vpn();
	}

	parse_vlan(params.vlan_int, &vlan_configs[PHONE_IDX]);
	parse_vlan(params.vlan_ext, &external_vlan);
	setup_switch_vlan(&vlan_configs[PHONE_IDX], &external_vlan);
	return 1;
}

void init_network(void)
{
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: init network");
	reload_config();
	if (kest_system("setprop kest.net_up 1") < 0)
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: setprop kest.net.up failed");
}

// The loop calls this once no netlink request is outstanding, to catch up on reconciliations
// deferred meanwhile.
void setup_pending_interfaces(void)
{
	for (if_state &s : if_states)
		if (s.pending)
			setup_interface_config(&s);
}

void interface_setup(void)
{
	if_state &eth = if_states[ETH_IDX];
	if_state &phone = if_states[PHONE_IDX];
	vlan_config &vlan = vlan_configs[PHONE_IDX];

	// A link that is down gets its MAC first, since many drivers refuse to change it while up.
	// Configuration waits for the pass that follows the link-up event.
	if (eth.state == 0) {
		char mac[18];
		bool opened = false;
		read_mac(mac, &opened);
		if (opened && mac[0] == '\0')
			NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: reading the mac address failed");
		if (mac[0] != '\0')
			setup_if_address(eth.index, mac);
		del_multicast_route(&eth);
		setup_link(eth.index, 1);
		return;
	}

	setup_switch_vlan(&vlan, &external_vlan);

	if (vlan.state == 1 && vlan.vlan_id != 0) {
		NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: VLAN enabled");
		del_multicast_route(&eth);
		deconfigure_interface(&eth);
		// A new VLAN takes several passes: create it, raise its link, then configure it.
		if (phone.index == -1) {
			setup_vlan_interface(eth.index, phone.name, vlan.vlan_id, vlan.prio);
		} else if (phone.vlan_id != vlan.vlan_id) {
			NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: VLAN id for %s changed from %d to %d, taking down",
				 phone.name, phone.vlan_id, vlan.vlan_id);
			del_multicast_route(&phone);
			deconfigure_interface(&phone);
			remove_vlan_interface(phone.index);
			// Forgetting the index at once lets a later pass take the creation branch: going from
			// id 20 to 30 removes the old interface now and creates the new one then.
			phone.index = -1;
		} else if (phone.state == 0) {
			del_multicast_route(&phone);
			setup_link(phone.index, 1);
		} else {
			change_vlan_priority(phone.index, vlan.prio);
			setup_if_alias(phone.index, "eth.voip");
			// The multicast route is wanted before the gateway
			// reconciliation inside configure_interface runs: otherwise
			// that pass finds the route (ours by protocol, kept over a
			// restart) unwanted and deletes it, to add it again later.
			setup_multicast_route(&phone);
			configure_interface(&phone, &params);
		}
		return;
	}

	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: VLAN disabled");
	// The VLAN interface is cleared and removed before eth0 takes over the voice alias, multicast
	// route and addresses.
	if (phone.index != -1) {
		deconfigure_interface(&phone);
		remove_vlan_interface(phone.index);
		phone.index = -1;
	}
	setup_if_alias(eth.index, "eth.voip");
	setup_multicast_route(&eth);	// before configure_interface, see above
	configure_interface(&eth, &params);
}
