// VLAN membership of the built-in switch from the two VLAN settings.

#include "vlan.h"

#include "icplus.h"
#include "kestlog.h"
#include "phylib.h"

#define VLAN_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, (level), 0, __VA_ARGS__)

namespace {

constexpr int kExternalPort = 3;
constexpr int kInternalPorts[] = {5, 4};
constexpr int kInternalEntry = 5;
constexpr int kExternalEntry = 3;
constexpr unsigned kInternalFid = 1;
constexpr unsigned kExternalFid = 2;
constexpr unsigned kPort3 = 1u << 3;
constexpr unsigned kPort4 = 1u << 4;
constexpr unsigned kPort5 = 1u << 5;

int initialized = 0;

} // namespace

extern "C" void setup_switch_vlan(struct vlan_config *vlan_int, struct vlan_config *vlan_ext)
{
	VLAN_LOG(KESTLOG_LEVEL_INFO, "kest_netd: %s: vid intern: %d vid extern: %d state: %d %d",
		 "setup_switch_vlan", vlan_int->vlan_id, vlan_ext->vlan_id, vlan_int->state,
		 vlan_ext->state);

	// Opened once: a failure leaves every register access failing, which the
	// MII layer reports, and retrying on every settings change would only
	// repeat the same error.
	if (!initialized) {
		phylib_init("eth0");
		initialized = 1;
	}

	set_unknown_vid_mode(UNVID_MODE_FLOOD);

	vlan_table_entry entry{};
	entry.fid = kInternalFid;
	entry.vid = static_cast<unsigned>(vlan_int->vlan_id) & 0xFFFu;
	if (vlan_int->state) {
		entry.valid = 1;
		entry.member = kPort4 | kPort5;
		for (int port : kInternalPorts)
			set_port_vlan_mode(port, VLAN_VID_MODE);
	} else {
		// Without an internal VLAN the switch is a plain three-port switch.
		entry.valid = 0;
		entry.member = kPort3 | kPort4 | kPort5;
		for (int port : kInternalPorts)
			set_port_vlan_mode(port, VLAN_PORT_MODE);
	}
	set_vlan_table_entry(kInternalEntry, &entry);

	entry.fid = kExternalFid;
	entry.vid = static_cast<unsigned>(vlan_ext->vlan_id) & 0xFFFu;
	entry.prio = static_cast<unsigned>(vlan_ext->prio) & 0x7u;
	entry.prio_rewrite = 1;
	// Untagged frames from the outside are classified into the external
	// VLAN, so the port's FID is that VLAN's filtering database.
	set_port_vlan(kExternalPort, vlan_ext->vlan_id, kExternalFid);
	if (vlan_int->state && vlan_ext->state) {
		entry.valid = 1;
		entry.add_tag = kPort4;
		entry.rem_tag = kPort3;
		entry.member = kPort3 | kPort4;
		set_port_vlan_mode(kExternalPort, VLAN_VID_MODE);
	} else {
		entry.valid = 0;
		entry.add_tag = 0;
		entry.rem_tag = 0;
		entry.member = kPort3 | kPort4 | kPort5;
		set_port_vlan_mode(kExternalPort, VLAN_PORT_MODE);
	}
	set_vlan_table_entry(kExternalEntry, &entry);
}
