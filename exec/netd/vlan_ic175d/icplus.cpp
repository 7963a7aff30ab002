// Register fields of the IP175D switch and the operations built on them.

#include "icplus.h"

#include "kestlog.h"
#include "phylib.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>

// Gives names to the bit fields in the switch's registers and builds the VLAN, address table and
// mirror operations on them. A table worked out at compile time holds the phy, register, mask and
// shift of each field. The bus is touched only in read_register and write_register, and the other
// operations go through these two. Several fields share a register, so a write reads it, replaces
// the one field and writes the whole back; two callers must not interleave. The setters made of
// several writes stop at the first failure and do not undo the earlier ones.
#define ICPLUS_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, (level), 0, __VA_ARGS__)

namespace {

// Ports are numbered 0 to 5, which is why port masks are six bits wide.
constexpr int kPorts = 6;
constexpr int kVlanEntries = 16;
// As many as the ten bits of MAC_TABLE_INDEX can address.
constexpr int kAddressEntries = 1024;
// The switch clears its busy flag within a few bus cycles; ten reads without
// delay is ample and keeps a wedged switch from stalling the daemon.
constexpr int kMacTablePolls = 10;
constexpr int kMacTableCmdRead = 2;
constexpr int kAgeTimeUnitShortest = 3;

// Where a field lives; the table below is generated from these so that the
// per-port and per-entry families cannot drift apart row by row.
struct field_place {
	// hi and lo are bit numbers, both included, so a field of one bit has hi equal to lo.
	uint16_t phy;
	uint16_t reg;
	uint8_t hi;
	uint8_t lo;
};

constexpr field_place place(int phy, int reg, int hi, int lo)
{
	return {static_cast<uint16_t>(phy), static_cast<uint16_t>(reg), static_cast<uint8_t>(hi),
		static_cast<uint8_t>(lo)};
}

// Place of field k of VLAN entry n, with n from 0 to 15. On phy 23 two entries share a register,
// the even one in the low byte and the odd one in the high byte. For n = 5, h is 2, so MEMBER is
// register 2 bits 13 to 8, and ADD_TAG the same bits of register 10. The order of the cases must
// match entry_k.
constexpr field_place vlan_entry_place(int n, int k)
{
	const int h = n / 2;
	const bool odd = n % 2;
	switch (k) {
	case 0: return place(22, 10, n, n);					// VALID
	case 1: return place(22, 14 + n, 11, 0);				// VID
	case 2: return place(22, 14 + n, 15, 12);				// FID
	case 3: return odd ? place(23, h, 13, 8) : place(23, h, 5, 0);		// MEMBER
	case 4: return odd ? place(23, 8 + h, 13, 8) : place(23, 8 + h, 5, 0);	// ADD_TAG
	case 5: return odd ? place(23, 16 + h, 13, 8) : place(23, 16 + h, 5, 0);	// REM_TAG
	case 6: return place(22, 13, n, n);					// PRIO_REWRITE
	default: return odd ? place(23, 24 + h, 15, 13) : place(23, 24 + h, 7, 5);	// PRIO
	}
}

// Finds the family of field i by comparing it with the first enumerator of the next one, so the
// chain relies on the families' order in the enum. A new name in the list needs its place here
// too, or the fields after it land on wrong registers.
constexpr field_place place_of(int i)
{
	constexpr std::array<field_place, 4> head = {
		place(20, 13, 4, 4),	// CHK_VLAN
		place(20, 13, 0, 0),	// LEARN_CONSTRAIN
		place(22, 0, 15, 15),	// VLAN_TABLE_CLR
		place(22, 0, 13, 12),	// UNVID_MODE
	};
	constexpr std::array<field_place, 7> vlan_global = {
		place(22, 1, 11, 11),	// VLAN_DROP_CFI
		place(22, 1, 10, 8),	// RSVD_VID
		place(22, 1, 7, 6),	// ACCEPTABLE_FRM_TYPE
		place(22, 1, 5, 0),	// VLAN_INGRESS_FILTER
		place(22, 2, 11, 6),	// IGMP_IGNORE_MEMBER
		place(22, 2, 5, 0),	// KEEP_TAG
		place(22, 3, 15, 0),	// TPID_VALUE
	};
	constexpr std::array<field_place, 16> tail = {
		place(21, 14, 15, 15),	// MAC_TABLE_START
		place(21, 14, 13, 13),	// MAC_TABLE_VALID
		place(21, 14, 12, 11),	// MAC_TABLE_CMD
		place(21, 14, 9, 0),	// MAC_TABLE_INDEX
		place(21, 15, 15, 0),	// MAC_TABLE_DATA_0
		place(21, 16, 15, 0),	// MAC_TABLE_DATA_1
		place(21, 17, 15, 0),	// MAC_TABLE_DATA_2
		place(21, 18, 15, 0),	// MAC_TABLE_DATA_3
		place(21, 19, 15, 0),	// MAC_TABLE_DATA_4
		place(20, 14, 6, 5),	// AGE_TIME_UNIT
		place(20, 14, 3, 0),	// AGE_TIME_VALUE
		place(20, 20, 15, 15),	// MIRROR_ENABLE
		place(20, 20, 14, 13),	// MIRROR_MODE
		place(20, 20, 5, 0),	// MIRROR_RX_SRC_PORT
		place(20, 21, 5, 0),	// MIRROR_TX_SRC_PORT
		place(20, 21, 14, 12),	// MIRROR_DEST_PORT
	};
	if (i < VLAN_CLS_PORT_0)
		return head[i];
	// Both per-port families live in register 0 of phy 22: port 2 has its class bit at 8 and its
	// mode bit at 2.
	if (i < VLAN_MODE_PORT_0)
		return place(22, 0, 6 + (i - VLAN_CLS_PORT_0), 6 + (i - VLAN_CLS_PORT_0));
	if (i < VLAN_DROP_CFI)
		return place(22, 0, i - VLAN_MODE_PORT_0, i - VLAN_MODE_PORT_0);
	if (i < PVID_PORT_0)
		return vlan_global[i - VLAN_DROP_CFI];
	if (i < VID_TABLE_0_VALID) {
		// PVID and FID of a port follow each other in the enum. Offset 11 is port 5 with remainder
		// 1, so its FID: register 9, bits 15 to 12.
		const int p = (i - PVID_PORT_0) / 2;
		return (i - PVID_PORT_0) % 2 ? place(22, 4 + p, 15, 12) : place(22, 4 + p, 11, 0);
	}
	// Eight fields per entry: VID_TABLE_3_MEMBER has offset 27, which gives entry 3 and k = 3.
	if (i < MAC_TABLE_START)
		return vlan_entry_place((i - VID_TABLE_0_VALID) / 8, (i - VID_TABLE_0_VALID) % 8);
	return tail[i - MAC_TABLE_START];
}

#define ICPLUS_NAME_(name) #name,
constexpr const char *kNames[] = {ICPLUS_REGISTERS(ICPLUS_NAME_)};
#undef ICPLUS_NAME_
static_assert(sizeof(kNames) / sizeof(kNames[0]) == PHY_REGNUM_COUNT, "one name per field");
// The families of place_of add up to this: 4 + 6 + 6 + 7 + 12 + 128 + 16.
static_assert(PHY_REGNUM_COUNT == 179, "the switch has 179 named fields");

// The mask marks the bits to keep, not those of the field. For MIRROR_DEST_PORT, bits 14 to 12,
// the width is 3, the field 0x7000, the mask 0x8FFF and the shift 12.
constexpr phy_register row(int i)
{
	const field_place f = place_of(i);
	const unsigned width = f.hi - f.lo + 1u;
	const unsigned field = ((1u << width) - 1u) << f.lo;
	return {kNames[i], f.phy, f.reg, static_cast<uint16_t>(~field & 0xFFFFu), f.lo};
}

// Expands to row(0), row(1) and so on within one initialiser, so the table is a constant that
// static_assert can look into.
template <std::size_t... I>
constexpr std::array<phy_register, sizeof...(I)> make_table(std::index_sequence<I...>)
{
	return {{row(static_cast<int>(I))...}};
}

constexpr std::array<phy_register, PHY_REGNUM_COUNT> kTable =
	make_table(std::make_index_sequence<PHY_REGNUM_COUNT>());

// Spot checks where a family's formula is easiest to get wrong.
static_assert(kTable[VID_TABLE_3_MEMBER].phy == 23 && kTable[VID_TABLE_3_MEMBER].reg == 1 &&
		      kTable[VID_TABLE_3_MEMBER].mask == 0xC0FF && kTable[VID_TABLE_3_MEMBER].shift == 8,
	      "odd entries use the high byte");
static_assert(kTable[VID_TABLE_3_PRIO].reg == 25 && kTable[VID_TABLE_3_PRIO].shift == 13, "prio of entry 3");
static_assert(kTable[VID_TABLE_5_VID].phy == 22 && kTable[VID_TABLE_5_VID].reg == 19 &&
		      kTable[VID_TABLE_5_VID].mask == 0xF000,
	      "vid of entry 5");
static_assert(kTable[FID_PORT_5].reg == 9 && kTable[FID_PORT_5].shift == 12, "fid of port 5");
static_assert(kTable[MIRROR_DEST_PORT].mask == 0x8FFF, "mirror destination");

constexpr bool valid_port(int port)
{
	return port >= 0 && port < kPorts;
}

// The VLAN table fields of entry num, k as in the table families.
phy_regnum entry_field(int num, int k)
{
	return static_cast<phy_regnum>(VID_TABLE_0_VALID + 8 * num + k);
}
// Numbers the fields within an entry; the order must stay that of the cases in vlan_entry_place
// and of the names in the enum.
enum entry_k { K_VALID, K_VID, K_FID, K_MEMBER, K_ADD_TAG, K_REM_TAG, K_PRIO_REWRITE, K_PRIO };

// Turns a port mask into the number of its lowest port: 0x28 gives 3. A negative mask is a read
// error and is passed on. The early return also keeps an empty mask out of the loop, which would
// find no bit to stop at.
int lowest_port(int mask)
{
	if (mask <= 0)
		return mask;
	int port = 0;
	while (!(mask & (1 << port)))
		++port;
	return port;
}

} // namespace

extern "C" {

// The same rows for C callers. They follow the order of the list, so an enumerator serves directly
// as the index.
const struct phy_register regs[PHY_REGNUM_COUNT] = {
#define ICPLUS_ROW_(name) kTable[name],
	ICPLUS_REGISTERS(ICPLUS_ROW_)
#undef ICPLUS_ROW_
};

// Returns the field moved down to bit 0, or the negative error of the bus. With 0xC005 in the
// register, MIRROR_MODE (bits 14 and 13) reads as 2. regnum is not checked and must be below
// PHY_REGNUM_COUNT.
int read_register(enum phy_regnum regnum)
{
	const phy_register &r = regs[regnum];
	int value = phy_read(r.phy, r.reg);
	if (value < 0)
		return value;
	return (value & ~r.mask & 0xFFFF) >> r.shift;
}

int write_register(enum phy_regnum regnum, int val)
{
	const phy_register &r = regs[regnum];
	int old = phy_read(r.phy, r.reg);
	if (old < 0)
		return old;
	// Shift as unsigned: a negative val must not be undefined behaviour; its
	// bits outside the field are dropped like any others.
	const unsigned shifted = static_cast<unsigned>(val) << r.shift;
	// Writing 1 to MIRROR_MODE over 0xC005 gives 0x2000 for the field and 0x8005 for the kept
	// bits, together 0xA005.
	const int updated = static_cast<int>((shifted & ~static_cast<unsigned>(r.mask) & 0xFFFFu) |
					     (static_cast<unsigned>(old) & r.mask));
	// A field that already has the value costs no bus write and counts as success.
	if (updated == old)
		return 0;
	return phy_write(r.phy, r.reg, updated);
}

int get_vlan_table_entry(int num, struct vlan_table_entry *entry)
{
	if (num < 0 || num >= kVlanEntries || !entry)
		return -1;
	// All eight fields are collected first, so a failed read leaves the caller's entry untouched.
	int v[8];
	for (int k = 0; k < 8; ++k) {
		v[k] = read_register(entry_field(num, k));
		if (v[k] < 0)
			return -1;
	}
	entry->valid = v[K_VALID] & 1u;
	entry->vid = v[K_VID] & 0xFFFu;
	entry->fid = v[K_FID] & 0xFu;
	entry->member = v[K_MEMBER] & 0x3Fu;
	entry->add_tag = v[K_ADD_TAG] & 0x3Fu;
	entry->rem_tag = v[K_REM_TAG] & 0x3Fu;
	entry->prio = v[K_PRIO] & 0x7u;
	entry->prio_rewrite = v[K_PRIO_REWRITE] & 1u;
	return 0;
}

int set_vlan_table_entry(int num, struct vlan_table_entry *entry)
{
	if (num < 0 || num >= kVlanEntries || !entry)
		return -1;
	// The switch uses an entry as soon as its valid bit is set, so the bit
	// goes down before and up only after every other field is in place.
	const struct {
		int k;
		unsigned value;
	} steps[] = {
		{K_VALID, 0},
		{K_VID, entry->vid},
		{K_FID, entry->fid},
		{K_MEMBER, entry->member},
		{K_ADD_TAG, entry->add_tag},
		{K_REM_TAG, entry->rem_tag},
		{K_PRIO, entry->prio},
		{K_PRIO_REWRITE, entry->prio_rewrite},
	};
	// With the valid bit cleared first, a failure further on leaves the entry switched off, not in
	// use with half its fields. An entry given as not valid still gets its fields written.
	for (const auto &step : steps) {
		int ret = write_register(entry_field(num, step.k), static_cast<int>(step.value));
		if (ret)
			return ret;
	}
	if (entry->valid)
		return write_register(entry_field(num, K_VALID), 1);
	return 0;
}

int clear_vlan_table(void)
{
	return write_register(VLAN_TABLE_CLR, 1);
}

int get_port_vlan(int port, int *vid, int *fid)
{
	if (!valid_port(port) || !vid || !fid)
		return -1;
	// PVID and FID enumerators alternate, hence the factor 2: port 3 is PVID_PORT_0 + 6. Both
	// values are read before either output is set.
	int v = read_register(static_cast<phy_regnum>(PVID_PORT_0 + 2 * port));
	if (v < 0)
		return v;
	int f = read_register(static_cast<phy_regnum>(FID_PORT_0 + 2 * port));
	if (f < 0)
		return f;
	*vid = v;
	*fid = f;
	return 0;
}

int set_port_vlan(int port, int vid, int fid)
{
	// The limits are those of the 12-bit and 4-bit fields. Without them write_register would cut a
	// vid of 4096 down to 0 and report success.
	if (!valid_port(port) || vid < 0 || vid > 4095 || fid < 0 || fid > 15)
		return -1;
	ICPLUS_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Set port %d to vid %d fid %d", port, vid, fid);
	int ret = write_register(static_cast<phy_regnum>(PVID_PORT_0 + 2 * port), vid);
	if (ret)
		return ret;
	return write_register(static_cast<phy_regnum>(FID_PORT_0 + 2 * port), fid);
}

// Two bits make up the mode. With the mode bit 0 the port is in port mode whatever the class bit
// says; with 1 the class bit chooses between VID (0) and PVID (1).
port_vlan_mode_t get_port_vlan_mode(int port)
{
	if (!valid_port(port))
		return VLAN_INVALID_MODE;
	int mode_bit = read_register(static_cast<phy_regnum>(VLAN_MODE_PORT_0 + port));
	if (mode_bit < 0)
		return VLAN_INVALID_MODE;
	if (mode_bit == 0)
		return VLAN_PORT_MODE;
	int cls_bit = read_register(static_cast<phy_regnum>(VLAN_CLS_PORT_0 + port));
	if (cls_bit < 0)
		return VLAN_INVALID_MODE;
	return cls_bit ? VLAN_PVID_MODE : VLAN_VID_MODE;
}

int set_port_vlan_mode(int port, port_vlan_mode_t mode)
{
	int mode_bit;
	int cls_bit;
	switch (mode) {
	case VLAN_PORT_MODE: mode_bit = 0; cls_bit = 0; break;
	case VLAN_VID_MODE: mode_bit = 1; cls_bit = 0; break;
	case VLAN_PVID_MODE: mode_bit = 1; cls_bit = 1; break;
	default: return -1;
	}
	if (!valid_port(port))
		return -1;
	ICPLUS_LOG(KESTLOG_LEVEL_INFO, "kest_netd: Set port %d to mode %d", port, static_cast<int>(mode));
	// The mode bit goes first, so a port changing from port mode to PVID mode passes through VID
	// mode between the two writes.
	int ret = write_register(static_cast<phy_regnum>(VLAN_MODE_PORT_0 + port), mode_bit);
	if (ret)
		return ret;
	return write_register(static_cast<phy_regnum>(VLAN_CLS_PORT_0 + port), cls_bit);
}

unknown_vid_mode_t get_unknown_vid_mode(void)
{
	int v = read_register(UNVID_MODE);
	// One range check catches both a failed read, which is negative, and a field value that has no
	// name.
	if (v < UNVID_MODE_DISCARD || v > UNVID_MODE_FLOOD)
		return UNVID_MODE_INVALID;
	return static_cast<unknown_vid_mode_t>(v);
}

int set_unknown_vid_mode(unknown_vid_mode_t mode)
{
	if (mode < UNVID_MODE_DISCARD || mode > UNVID_MODE_FLOOD)
		return -1;
	return write_register(UNVID_MODE, mode);
}

int get_vlan_check(void)
{
	return read_register(CHK_VLAN);
}

int set_vlan_check(int mode)
{
	// Reduced to 0 or 1 because the field is one bit wide: a mode of 2 would otherwise be cut to 0
	// and switch the check off.
	return write_register(CHK_VLAN, mode ? 1 : 0);
}

int get_vlan_learn_constraint(void)
{
	return read_register(LEARN_CONSTRAIN);
}

int set_vlan_learn_constraint(int mode)
{
	return write_register(LEARN_CONSTRAIN, mode ? 1 : 0);
}

int read_address_table(int idx, struct addr_table_entry *out)
{
	if (idx < 0 || idx >= kAddressEntries || !out)
		return -1;
	int ret = write_register(MAC_TABLE_INDEX, idx);
	if (!ret)
		ret = write_register(MAC_TABLE_CMD, kMacTableCmdRead);
	// Start comes last, once index and command are in place; all three are fields of the same
	// register.
	if (!ret)
		ret = write_register(MAC_TABLE_START, 1);
	if (ret)
		return ret;

	int polls = 0;
	for (;;) {
		// Despite the field's name, a nonzero value means that the data is not ready yet.
		int busy = read_register(MAC_TABLE_VALID);
		if (busy < 0)
			return -1;
		if (busy == 0)
			break;
		// The tenth busy answer ends the wait, with out still untouched.
		if (++polls == kMacTablePolls) {
			std::printf("timeout waiting for valid data\n");
			return -1;
		}
	}

	int data[5];
	for (int i = 0; i < 5; ++i) {
		data[i] = read_register(static_cast<phy_regnum>(MAC_TABLE_DATA_0 + i));
		if (data[i] < 0)
			return -1;
	}
	// The address comes last bytes first, two to a word. For 02:4B:45:53:54:01 the first word is
	// 0x5401, which fills mac[5] with 01 and mac[4] with 54; the third word fills mac[1] and
	// mac[0].
	for (int i = 0; i < 3; ++i) {
		out->mac[5 - 2 * i] = static_cast<uint8_t>(data[i] & 0xFF);
		out->mac[4 - 2 * i] = static_cast<uint8_t>(data[i] >> 8);
	}
	// The fourth word packs five values: 0x4C4A splits into filter_info 1, pri_info 3, fid 1,
	// port_id 1 and age 2.
	out->filter_info = (data[3] >> 14) & 0x3u;
	out->pri_info = (data[3] >> 10) & 0xFu;
	out->fid = (data[3] >> 6) & 0xFu;
	out->port_id = (data[3] >> 3) & 0x7u;
	out->age = data[3] & 0x7u;
	out->valid = (data[4] >> 1) & 0x1u;
	return 0;
}

// Empties the table by letting its entries age out: the ageing unit is set to the shortest for a
// second and then put back. The caller is blocked for that second. The old unit is written back
// even if the change failed, and the result is that of the change alone.
int clear_address_table(void)
{
	int saved = read_register(AGE_TIME_UNIT);
	if (saved < 0)
		return -1;
	int ret = write_register(AGE_TIME_UNIT, kAgeTimeUnitShortest);
	if (ret == 0)
		sleep(1);	// long enough for the shortest ageing to drop every learned address
	(void)write_register(AGE_TIME_UNIT, saved);
	return ret;
}

int get_mirror_src_rx(void)
{
	return lowest_port(read_register(MIRROR_RX_SRC_PORT));
}

int set_mirror_src_rx(int port)
{
	if (!valid_port(port))
		return -1;
	// The field is a mask with one bit per port, so port 3 is written as 0x08 and replaces all
	// source ports set before.
	return write_register(MIRROR_RX_SRC_PORT, 1 << port);
}

int get_mirror_src_tx(void)
{
	return lowest_port(read_register(MIRROR_TX_SRC_PORT));
}

int set_mirror_src_tx(int port)
{
	if (!valid_port(port))
		return -1;
	return write_register(MIRROR_TX_SRC_PORT, 1 << port);
}

int get_mirror_enable(void)
{
	return read_register(MIRROR_ENABLE);
}

int set_mirror_enable(int enable)
{
	return write_register(MIRROR_ENABLE, enable ? 1 : 0);
}

mirror_mode_t get_mirror_mode(void)
{
	int v = read_register(MIRROR_MODE);
	return v < 0 ? MIRROR_MODE_INVALID : static_cast<mirror_mode_t>(v);
}

int set_mirror_mode(mirror_mode_t mode)
{
	if (mode < MIRROR_MODE_RX || mode > MIRROR_MODE_PORT)
		return -1;
	return write_register(MIRROR_MODE, mode);
}

int get_mirror_dest(void)
{
	// Unlike the source fields this one holds a port number, so it needs no lowest_port.
	return read_register(MIRROR_DEST_PORT);
}

int set_mirror_dest(int port)
{
	if (!valid_port(port))
		return -1;
	return write_register(MIRROR_DEST_PORT, port);
}

} // extern "C"
