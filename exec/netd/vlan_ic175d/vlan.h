/*
 * vlan: turns the phone's two VLAN settings into switch state.
 *
 * Ports of the built-in switch: 3 faces the outside, 4 and 5 lead to the
 * phone's own Ethernet interface and its PC port. The internal VLAN is the
 * one the phone itself uses (VLAN table entry 5, FID 1, ports 4 and 5); the
 * external VLAN (entry 3, FID 2, port 3 tagged towards the phone) only takes
 * effect together with the internal one.
 *
 * Resulting state of setup_switch_vlan():
 *   internal off           ports 3,4,5 port mode; entries 5 and 3 invalid
 *   internal on, ext off   ports 4,5 VID mode, port 3 port mode; entry 5 valid
 *                          (members 4 5), entry 3 invalid
 *   both on                ports 3,4,5 VID mode; entry 5 valid (members 4 5);
 *                          entry 3 valid (members 3 4, tag added at 4,
 *                          removed at 3, priority rewritten)
 * In every case port 3's PVID is the external vlan_id and unknown VIDs are
 * flooded. Every call rewrites the same fields, so the switch reflects the
 * last call; fields already right are not written again.
 */
#ifndef KEST_VLAN_H
#define KEST_VLAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* One VLAN setting as read from the network settings ("vlan-int:",
 * "vlan-ext:"): state 0 = off, anything else = on. */
struct vlan_config {
	int state;
	int vlan_id;	/* 0 to 4095 */
	int prio;	/* 802.1p priority 0 to 7 */
};

/* Opens the MII access on "eth0" on the first call (once per process, even
 * if that fails) and programs the switch. Register failures are printed by
 * the MII layer and otherwise ignored: the next call rewrites everything. */
void setup_switch_vlan(struct vlan_config *vlan_int, struct vlan_config *vlan_ext);

#ifdef __cplusplus
}
#endif

#endif /* KEST_VLAN_H */
