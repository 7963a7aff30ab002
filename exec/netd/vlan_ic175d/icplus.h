/*
 * icplus: named access to the registers of the phone's built-in IP175D
 * Ethernet switch.
 *
 * The switch's control registers are MII registers of PHY addresses 20 to 23
 * (see phylib.h). Each setting is one named field of one register: a row of
 * regs[] gives its PHY, register, the mask of the register bits outside the
 * field (preserved by a write) and the field's lowest bit. Reading a field
 * costs one MII read; writing it is a read-modify-write that skips the MII
 * write when the field already holds the value.
 *
 * Results: 0 (or a field value) on success, negative on failure. Arguments
 * outside their ranges give -1 before the switch is touched; MII errors are
 * passed on as they come from phylib. phylib_init() must have succeeded, else
 * every access fails.
 *
 * Not thread-safe (read-modify-write on a shared bus); main thread only.
 */
#ifndef KEST_ICPLUS_H
#define KEST_ICPLUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The register fields, in table order. The per-port and per-entry families
 * are spelt out by the helper lists below so that the enumerators keep the
 * names the rest of the phone's tools use (VID_TABLE_5_VID, PVID_PORT_3, ...).
 */
#define ICPLUS_PORTS_(F, NAME) F(NAME##_0) F(NAME##_1) F(NAME##_2) F(NAME##_3) F(NAME##_4) F(NAME##_5)
#define ICPLUS_PORT_VLAN_(F, p) F(PVID_PORT_##p) F(FID_PORT_##p)
#define ICPLUS_VID_ENTRY_(F, n)                                                           \
	F(VID_TABLE_##n##_VALID) F(VID_TABLE_##n##_VID) F(VID_TABLE_##n##_FID)              \
	F(VID_TABLE_##n##_MEMBER) F(VID_TABLE_##n##_ADD_TAG) F(VID_TABLE_##n##_REM_TAG)     \
	F(VID_TABLE_##n##_PRIO_REWRITE) F(VID_TABLE_##n##_PRIO)

#define ICPLUS_REGISTERS(F)                                                               \
	F(CHK_VLAN) F(LEARN_CONSTRAIN) F(VLAN_TABLE_CLR) F(UNVID_MODE)                      \
	ICPLUS_PORTS_(F, VLAN_CLS_PORT) ICPLUS_PORTS_(F, VLAN_MODE_PORT)                    \
	F(VLAN_DROP_CFI) F(RSVD_VID) F(ACCEPTABLE_FRM_TYPE) F(VLAN_INGRESS_FILTER)          \
	F(IGMP_IGNORE_MEMBER) F(KEEP_TAG) F(TPID_VALUE)                                     \
	ICPLUS_PORT_VLAN_(F, 0) ICPLUS_PORT_VLAN_(F, 1) ICPLUS_PORT_VLAN_(F, 2)             \
	ICPLUS_PORT_VLAN_(F, 3) ICPLUS_PORT_VLAN_(F, 4) ICPLUS_PORT_VLAN_(F, 5)             \
	ICPLUS_VID_ENTRY_(F, 0) ICPLUS_VID_ENTRY_(F, 1) ICPLUS_VID_ENTRY_(F, 2)             \
	ICPLUS_VID_ENTRY_(F, 3) ICPLUS_VID_ENTRY_(F, 4) ICPLUS_VID_ENTRY_(F, 5)             \
	ICPLUS_VID_ENTRY_(F, 6) ICPLUS_VID_ENTRY_(F, 7) ICPLUS_VID_ENTRY_(F, 8)             \
	ICPLUS_VID_ENTRY_(F, 9) ICPLUS_VID_ENTRY_(F, 10) ICPLUS_VID_ENTRY_(F, 11)           \
	ICPLUS_VID_ENTRY_(F, 12) ICPLUS_VID_ENTRY_(F, 13) ICPLUS_VID_ENTRY_(F, 14)          \
	ICPLUS_VID_ENTRY_(F, 15)                                                            \
	F(MAC_TABLE_START) F(MAC_TABLE_VALID) F(MAC_TABLE_CMD) F(MAC_TABLE_INDEX)           \
	F(MAC_TABLE_DATA_0) F(MAC_TABLE_DATA_1) F(MAC_TABLE_DATA_2) F(MAC_TABLE_DATA_3)     \
	F(MAC_TABLE_DATA_4) F(AGE_TIME_UNIT) F(AGE_TIME_VALUE) F(MIRROR_ENABLE)             \
	F(MIRROR_MODE) F(MIRROR_RX_SRC_PORT) F(MIRROR_TX_SRC_PORT) F(MIRROR_DEST_PORT)

#define ICPLUS_ENUMERATOR_(name) name,
enum phy_regnum { ICPLUS_REGISTERS(ICPLUS_ENUMERATOR_) PHY_REGNUM_COUNT };
#undef ICPLUS_ENUMERATOR_

/* One register field: the field is the complement of mask, one contiguous
 * run of bits starting at shift. name equals the enumerator's name. */
struct phy_register {
	const char *name;
	uint16_t phy;
	uint16_t reg;
	uint16_t mask;
	uint8_t shift;
};

/* The field table, indexed by enum phy_regnum (PHY_REGNUM_COUNT = 179 rows). */
extern const struct phy_register regs[PHY_REGNUM_COUNT];

/* One VLAN table entry. Port masks have bit n for port n. */
struct vlan_table_entry {
	unsigned int valid : 1;
	unsigned int fid : 4;		/* filtering database */
	unsigned int vid : 12;
	unsigned int member : 6;
	unsigned int add_tag : 6;	/* ports adding a tag on egress */
	unsigned int rem_tag : 6;	/* ports removing the tag on egress */
	unsigned int prio : 3;
	unsigned int prio_rewrite : 1;	/* rewrite the frame priority with prio */
};

/* One MAC address table entry; mac in network order. */
struct addr_table_entry {
	uint8_t mac[6];
	unsigned int filter_info : 2;
	unsigned int pri_info : 4;
	unsigned int fid : 4;
	unsigned int port_id : 3;
	unsigned int age : 3;
	unsigned int reserved1 : 14;
	unsigned int valid : 1;
	unsigned int reserved2 : 1;
};

typedef enum port_vlan_mode_e {
	VLAN_INVALID_MODE = -1,
	VLAN_PORT_MODE = 0,
	VLAN_VID_MODE = 1,
	VLAN_PVID_MODE = 2
} port_vlan_mode_t;

typedef enum unknown_vid_mode_e {
	UNVID_MODE_INVALID = -1,
	UNVID_MODE_DISCARD = 0,
	UNVID_MODE_TO_CPU = 1,
	UNVID_MODE_FLOOD = 2
} unknown_vid_mode_t;

typedef enum mirror_mode_e {
	MIRROR_MODE_INVALID = -1,
	MIRROR_MODE_RX = 0,
	MIRROR_MODE_TX = 1,
	MIRROR_MODE_PAIR = 2,
	MIRROR_MODE_PORT = 3
} mirror_mode_t;

/* ---- fields ------------------------------------------------------------ */

/* The field's value, or the negative result of the MII read. */
int read_register(enum phy_regnum regnum);
/* Stores the low bits of val that fit the field (the rest are dropped);
 * 0 also when the field already held it (then nothing is written). */
int write_register(enum phy_regnum regnum, int val);

/* ---- VLAN table (entries 0 to 15) -------------------------------------- */

/* Reads all eight fields; -1 for a bad num or any failed read. */
int get_vlan_table_entry(int num, struct vlan_table_entry *entry);
/* Clears VALID, writes the other fields, and sets VALID again last when the
 * entry is valid, so the switch never uses a half-written entry. Stops at
 * and returns the first failure (the entry is then left invalid). */
int set_vlan_table_entry(int num, struct vlan_table_entry *entry);
int clear_vlan_table(void);

/* ---- per-port VLAN settings (ports 0 to 5) ----------------------------- */

int get_port_vlan(int port, int *vid, int *fid);
/* vid 0 to 4095, fid 0 to 15. */
int set_port_vlan(int port, int vid, int fid);
port_vlan_mode_t get_port_vlan_mode(int port);
int set_port_vlan_mode(int port, port_vlan_mode_t mode);

/* ---- global VLAN policy ------------------------------------------------ */

unknown_vid_mode_t get_unknown_vid_mode(void);
int set_unknown_vid_mode(unknown_vid_mode_t mode);
int get_vlan_check(void);
int set_vlan_check(int mode);			/* any non-zero mode stores 1 */
int get_vlan_learn_constraint(void);
int set_vlan_learn_constraint(int mode);	/* any non-zero mode stores 1 */

/* ---- MAC address table (entries 0 to 1023) ----------------------------- */

/* Starts a table read and polls for its completion; -1 on a bad idx, an MII
 * failure, or when the switch stays busy (prints "timeout waiting for valid
 * data"). */
int read_address_table(int idx, struct addr_table_entry *out);
/* Ages out every learned address: shortest ageing for one second, then the
 * previous ageing unit again. Blocks for that second. */
int clear_address_table(void);

/* ---- port mirroring ---------------------------------------------------- */

/* Source getters give the lowest mirrored port, or 0 when none is set. */
int get_mirror_src_rx(void);
int set_mirror_src_rx(int port);
int get_mirror_src_tx(void);
int set_mirror_src_tx(int port);
int get_mirror_enable(void);
int set_mirror_enable(int enable);		/* any non-zero value stores 1 */
mirror_mode_t get_mirror_mode(void);		/* the raw field */
int set_mirror_mode(mirror_mode_t mode);
int get_mirror_dest(void);
int set_mirror_dest(int port);

#ifdef __cplusplus
}
#endif

#endif /* KEST_ICPLUS_H */
