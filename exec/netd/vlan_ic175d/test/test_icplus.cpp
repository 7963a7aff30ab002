// Field table and operations of the switch register layer, against the
// register model (switch_model.h) standing in for the MII bus.

#include "icplus.h"

#include "kest_log_capture.h"
#include "switch_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

using switch_model::sw;

namespace {

// Gives each register test an open bus, zeroed registers and an empty log. Tests of the constant
// table alone use plain TEST, as they touch neither.
class Icplus : public ::testing::Test {
protected:
	void SetUp() override
	{
		switch_model::reset();
		kest_test::log_reset();
	}
};

// Expected place of one field; hi and lo are bit numbers, both inclusive.
struct field_row {
	int index;
	int phy, reg, hi, lo;
};

// Derives the expected mask from the bit range: hi 13 and lo 8 give a field of 0x3F00, so the row
// must hold the complement, 0xC0FF. The trace names the row, since the callers run this in loops.
void expect_row(int index, int phy, int reg, int hi, int lo)
{
	SCOPED_TRACE(regs[index].name);
	const unsigned field = ((1u << (hi - lo + 1)) - 1u) << lo;
	EXPECT_EQ(regs[index].phy, phy);
	EXPECT_EQ(regs[index].reg, reg);
	EXPECT_EQ(regs[index].mask, static_cast<uint16_t>(~field));
	EXPECT_EQ(regs[index].shift, lo);
}

} // namespace

TEST(IcplusTable, NamesMatchEnumeratorsInOrder)
{
	ASSERT_EQ(PHY_REGNUM_COUNT, 179);
// Expands the same list that builds the enum, so a row that is misplaced or misnamed fails against
// its own enumerator.
#define CHECK_NAME(field) EXPECT_STREQ(regs[field].name, #field);
	ICPLUS_REGISTERS(CHECK_NAME)
#undef CHECK_NAME
	EXPECT_EQ(VLAN_CLS_PORT_0, 4);
	// Literal positions anchor the index arithmetic of the family test: 23 plus 6 ports of 2
	// fields is 35, and 35 plus 16 entries of 8 fields is 163.
	EXPECT_EQ(VLAN_MODE_PORT_5, 15);
	EXPECT_EQ(PVID_PORT_0, 23);
	EXPECT_EQ(FID_PORT_5, 34);
	EXPECT_EQ(VID_TABLE_0_VALID, 35);
	EXPECT_EQ(VID_TABLE_15_PRIO, 162);
	EXPECT_EQ(MAC_TABLE_START, 163);
	EXPECT_EQ(MIRROR_DEST_PORT, 178);
}

TEST(IcplusTable, SingleFields)
{
	// Columns are index, PHY, register, high bit, low bit. These 27 rows are the ones outside the
	// per-port and per-entry families; the 152 family rows in the next test complete the 179.
	const field_row rows[] = {
		{0, 20, 13, 4, 4},	{1, 20, 13, 0, 0},	{2, 22, 0, 15, 15},	{3, 22, 0, 13, 12},
		{16, 22, 1, 11, 11},	{17, 22, 1, 10, 8},	{18, 22, 1, 7, 6},	{19, 22, 1, 5, 0},
		{20, 22, 2, 11, 6},	{21, 22, 2, 5, 0},	{22, 22, 3, 15, 0},	{163, 21, 14, 15, 15},
		{164, 21, 14, 13, 13},	{165, 21, 14, 12, 11},	{166, 21, 14, 9, 0},	{167, 21, 15, 15, 0},
		{168, 21, 16, 15, 0},	{169, 21, 17, 15, 0},	{170, 21, 18, 15, 0},	{171, 21, 19, 15, 0},
		{172, 20, 14, 6, 5},	{173, 20, 14, 3, 0},	{174, 20, 20, 15, 15},	{175, 20, 20, 14, 13},
		{176, 20, 20, 5, 0},	{177, 20, 21, 5, 0},	{178, 20, 21, 14, 12},
	};
	for (const auto &r : rows)
		expect_row(r.index, r.phy, r.reg, r.hi, r.lo);
}

TEST(IcplusTable, PortAndVlanTableFamilies)
{
	for (int p = 0; p < 6; ++p) {
		expect_row(4 + p, 22, 0, 6 + p, 6 + p);
		expect_row(10 + p, 22, 0, p, p);
		// PVID and FID of a port share one register: port 3 has rows 29 and 30, both in register
		// 7, with the PVID in bits 11-0 and the FID in bits 15-12.
		expect_row(23 + 2 * p, 22, 4 + p, 11, 0);
		expect_row(24 + 2 * p, 22, 4 + p, 15, 12);
	}
	for (int n = 0; n < 16; ++n) {
		// On PHY 23 two entries share each register, the even one in the low byte and the odd one
		// in the high byte. Entry 3 has h = 1 and base = 59, so its member mask is in register 1,
		// bits 13-8, and its priority (row 66) in register 25, bits 15-13.
		const int h = n / 2, base = 35 + 8 * n;
		const bool odd = n % 2;
		expect_row(base + 0, 22, 10, n, n);
		expect_row(base + 1, 22, 14 + n, 11, 0);
		expect_row(base + 2, 22, 14 + n, 15, 12);
		expect_row(base + 3, 23, h, odd ? 13 : 5, odd ? 8 : 0);
		expect_row(base + 4, 23, 8 + h, odd ? 13 : 5, odd ? 8 : 0);
		expect_row(base + 5, 23, 16 + h, odd ? 13 : 5, odd ? 8 : 0);
		expect_row(base + 6, 22, 13, n, n);
		expect_row(base + 7, 23, 24 + h, odd ? 15 : 7, odd ? 13 : 5);
	}
	// The worked examples.
	expect_row(VID_TABLE_3_MEMBER, 23, 1, 13, 8);
	expect_row(VID_TABLE_3_PRIO, 23, 25, 15, 13);
	expect_row(VID_TABLE_5_VID, 22, 19, 11, 0);
}

TEST(IcplusTable, FieldsAreContiguousAndNeverOverlap)
{
	// Collects the bits claimed so far in each register; a register seen for the first time starts
	// at 0.
	std::map<std::pair<int, int>, unsigned> used;
	for (int i = 0; i < PHY_REGNUM_COUNT; ++i) {
		SCOPED_TRACE(regs[i].name);
		// The complement is computed as an int, so the upper bits have to be cut off again.
		const unsigned field = ~regs[i].mask & 0xFFFFu;
		ASSERT_NE(field, 0u);
		const unsigned run = field >> regs[i].shift;
		// A run of ones from bit 0 shares no bit with its successor: 3 & 4 is 0, while a gap as in
		// 5 & 6 gives 4. A shift above the field would leave a run of 0 and pass here, which is
		// why the next check wants the bit at shift to be set.
		EXPECT_EQ(run & (run + 1), 0u) << "field bits not one run from shift";
		EXPECT_TRUE(field & (1u << regs[i].shift));
		EXPECT_GE(regs[i].phy, 20);
		EXPECT_LE(regs[i].phy, 23);
		EXPECT_LT(regs[i].reg, 32);
		unsigned &bits = used[{regs[i].phy, regs[i].reg}];
		EXPECT_EQ(bits & field, 0u) << "overlaps another field";
		bits |= field;
	}
}

TEST_F(Icplus, WriteRegisterIsReadModifyWriteAndSkipsUnchangedValues)
{
	// The field is bits 13-12. Going from 1 to 2 turns the top digit from 9 into A, and the other
	// digits show that the neighbouring bits survive.
	sw().at(22, 0) = 0x95A5;	// unknown-VID mode 1
	EXPECT_EQ(write_register(UNVID_MODE, 2), 0);
	EXPECT_EQ(sw().at(22, 0), 0xA5A5);
	EXPECT_EQ(sw().write_total, 1);

	sw().reset_counts();
	EXPECT_EQ(write_register(UNVID_MODE, 2), 0);	// already there: read only
	EXPECT_EQ(sw().read_total, 1);
	EXPECT_EQ(sw().write_total, 0);
	EXPECT_EQ(read_register(UNVID_MODE), 2);

	// Bits beyond the field's width are dropped, the neighbours kept.
	sw().at(20, 20) = 0x0003;
	// Only bit 0 of the value fits this one-bit field, so 5 stores 1 and the 2 written below
	// stores 0.
	EXPECT_EQ(write_register(MIRROR_ENABLE, 5), 0);
	EXPECT_EQ(sw().at(20, 20), 0x8003);
	EXPECT_EQ(write_register(MIRROR_ENABLE, 2), 0);
	EXPECT_EQ(sw().at(20, 20), 0x0003);
	// 0xFFFF is cut to the six bits of the field, 0x3F, and lands at bit 8.
	EXPECT_EQ(write_register(VID_TABLE_3_MEMBER, 0xFFFF), 0);
	EXPECT_EQ(sw().at(23, 1), 0x3F00);
}

TEST_F(Icplus, MiiFailuresArePassedOn)
{
	sw().fail_read.insert({22, 0});
	EXPECT_LT(read_register(UNVID_MODE), 0);
	// The write fails in its read half, so nothing may reach the bus.
	EXPECT_LT(write_register(UNVID_MODE, 1), 0);
	EXPECT_EQ(sw().write_total, 0);

	// The register can still be read and holds 0. Writing 1 is a real change, so the failing write
	// is attempted; writing 0 would be skipped and succeed.
	sw().fail_write.insert({20, 20});
	EXPECT_LT(write_register(MIRROR_ENABLE, 1), 0);
	EXPECT_LT(set_mirror_enable(1), 0);
}

TEST_F(Icplus, NothingWorksBeforeTheMiiAccessIsOpen)
{
	// With the bus closed the model refuses accesses before counting them, which is why the totals
	// below stay at 0. The getters that return an enum report failure as their own invalid value.
	switch_model::reset(false);
	vlan_table_entry e{};
	e.valid = 1;
	e.member = 0x3F;
	addr_table_entry a{};
	int vid = 0, fid = 0;
	EXPECT_LT(read_register(CHK_VLAN), 0);
	EXPECT_LT(write_register(CHK_VLAN, 1), 0);
	EXPECT_LT(set_vlan_table_entry(1, &e), 0);
	EXPECT_LT(get_vlan_table_entry(1, &e), 0);
	EXPECT_LT(clear_vlan_table(), 0);
	EXPECT_LT(set_port_vlan(1, 2, 3), 0);
	EXPECT_LT(get_port_vlan(1, &vid, &fid), 0);
	EXPECT_EQ(get_port_vlan_mode(1), VLAN_INVALID_MODE);
	EXPECT_LT(set_port_vlan_mode(1, VLAN_VID_MODE), 0);
	EXPECT_EQ(get_unknown_vid_mode(), UNVID_MODE_INVALID);
	EXPECT_LT(set_unknown_vid_mode(UNVID_MODE_FLOOD), 0);
	EXPECT_LT(read_address_table(0, &a), 0);
	EXPECT_LT(clear_address_table(), 0);
	EXPECT_LT(set_mirror_src_rx(1), 0);
	EXPECT_LT(get_mirror_src_rx(), 0);
	EXPECT_EQ(get_mirror_mode(), MIRROR_MODE_INVALID);
	EXPECT_EQ(sw().read_total + sw().write_total, 0);
	for (const auto &phy : sw().r)
		for (uint16_t v : phy)
			EXPECT_EQ(v, 0);
}

TEST_F(Icplus, VlanEntryRoundTripsAndValidGoesUpLast)
{
	for (int num : {4, 5}) {	// low and high byte of the shared registers
		SCOPED_TRACE(num);
		switch_model::reset();
		// The valid bit starts set so that clearing it is a real write. Were it already 0, the
		// write would be skipped and the log would not begin with it.
		sw().at(22, 10) = static_cast<uint16_t>(1u << num);	// currently in use
		vlan_table_entry in{};
		in.valid = 1;
		in.fid = 9;
		in.vid = 0xABC;
		in.member = 0x2A;
		in.add_tag = 0x15;
		in.rem_tag = 0x33;
		in.prio = 6;
		in.prio_rewrite = 1;
		ASSERT_EQ(set_vlan_table_entry(num, &in), 0);

		const auto &log = sw().write_log;
		ASSERT_GE(log.size(), 3u);
		// No other entry is valid, so the register goes to 0 first and ends at 0x10 for entry 4 or
		// 0x20 for entry 5.
		EXPECT_EQ(log.front(), (switch_model::access{22, 10, 0}));
		EXPECT_EQ(log.back(), (switch_model::access{22, 10, 1 << num}));

		vlan_table_entry out{};
		ASSERT_EQ(get_vlan_table_entry(num, &out), 0);
		EXPECT_EQ(out.valid, 1u);
		EXPECT_EQ(out.fid, 9u);
		EXPECT_EQ(out.vid, 0xABCu);
		EXPECT_EQ(out.member, 0x2Au);
		EXPECT_EQ(out.add_tag, 0x15u);
		EXPECT_EQ(out.rem_tag, 0x33u);
		EXPECT_EQ(out.prio, 6u);
		EXPECT_EQ(out.prio_rewrite, 1u);
		// The neighbour entry sharing the byte-split registers is untouched.
		const int other = num ^ 1;
		vlan_table_entry nb{};
		ASSERT_EQ(get_vlan_table_entry(other, &nb), 0);
		EXPECT_EQ(nb.member | nb.add_tag | nb.rem_tag | nb.prio | nb.valid, 0u);
	}
}

TEST_F(Icplus, InvalidEntryStillWritesItsFields)
{
	// All entries start valid. Writing entry 2 as invalid clears bit 2 alone, giving 0xFFFB, and
	// its VID and member mask must still arrive.
	sw().at(22, 10) = 0xFFFF;
	vlan_table_entry e{};
	e.vid = 77;
	e.member = 0x38;
	ASSERT_EQ(set_vlan_table_entry(2, &e), 0);
	EXPECT_EQ(sw().at(22, 10), 0xFFFB);
	EXPECT_EQ(sw().bits(22, 16, 11, 0), 77);
	EXPECT_EQ(sw().bits(23, 1, 5, 0), 0x38);
}

TEST_F(Icplus, EntryWriteStopsAtTheFirstFailure)
{
	// The member mask has to be non-zero for this failure to strike, because an unchanged field is
	// not written.
	sw().fail_write.insert({23, 2});	// member of entries 4 and 5
	vlan_table_entry e{};
	e.valid = 1;
	e.vid = 10;
	e.member = 0x30;
	e.add_tag = 0x10;
	EXPECT_LT(set_vlan_table_entry(5, &e), 0);
	EXPECT_EQ(sw().bits(22, 10, 5, 5), 0);		// left invalid
	EXPECT_EQ(sw().bits(22, 19, 11, 0), 10);	// fields before the failure are in
	// Register 10 holds the add-tag masks of entries 4 and 5. The mask 0x10 differs from the
	// stored 0, so carrying on after the failure would have shown up as a write here.
	EXPECT_EQ(sw().writes.count({23, 10}), 0u);	// and nothing after it
}

TEST_F(Icplus, VlanEntryNumberRange)
{
	vlan_table_entry e{};
	for (int num : {-1, 16}) {
		EXPECT_EQ(set_vlan_table_entry(num, &e), -1);
		EXPECT_EQ(get_vlan_table_entry(num, &e), -1);
	}
	EXPECT_EQ(sw().read_total + sw().write_total, 0);
	EXPECT_EQ(clear_vlan_table(), 0);
	// The model does not emulate the table clear, so the command bit stays up and can be checked.
	EXPECT_EQ(sw().bits(22, 0, 15, 15), 1);
}

TEST_F(Icplus, PortVlanWritesPvidThenFidAndLogs)
{
	// Starting from all ones makes both fields change and so yields two writes: PVID 100 gives
	// 0xF064, then FID 2 gives 0x2064.
	sw().at(22, 7) = 0xFFFF;
	ASSERT_EQ(set_port_vlan(3, 100, 2), 0);
	EXPECT_EQ(sw().at(22, 7), 0x2064);
	ASSERT_EQ(sw().write_log.size(), 2u);
	EXPECT_EQ(sw().write_log[0], (switch_model::access{22, 7, 0xF064}));
	EXPECT_TRUE(kest_test::log_has("kest_netd: Set port 3 to vid 100 fid 2"));
	int vid = -1, fid = -1;
	ASSERT_EQ(get_port_vlan(3, &vid, &fid), 0);
	EXPECT_EQ(vid, 100);
	EXPECT_EQ(fid, 2);
}

TEST_F(Icplus, PortVlanRangesAreCheckedBeforeAnything)
{
	// Port, VID and FID; each row puts exactly one of them just outside its range.
	const std::tuple<int, int, int> bad[] = {{6, 1, 1}, {-1, 1, 1}, {1, 4096, 1}, {1, -1, 1}, {1, 1, 16}, {1, 1, -1}};
	for (const auto &b : bad)
		EXPECT_EQ(set_port_vlan(std::get<0>(b), std::get<1>(b), std::get<2>(b)), -1);
	int vid, fid;
	EXPECT_EQ(get_port_vlan(6, &vid, &fid), -1);
	EXPECT_EQ(set_port_vlan_mode(3, static_cast<port_vlan_mode_t>(7)), -1);
	EXPECT_EQ(set_port_vlan_mode(3, VLAN_INVALID_MODE), -1);
	EXPECT_EQ(set_port_vlan_mode(6, VLAN_VID_MODE), -1);
	EXPECT_EQ(get_port_vlan_mode(6), VLAN_INVALID_MODE);
	// Refused settings must not be logged as if they had been made.
	EXPECT_TRUE(kest_test::log_lines().empty());
	EXPECT_EQ(sw().read_total + sw().write_total, 0);
}

TEST_F(Icplus, PortVlanModeBits)
{
	// The mode bit tells port mode from the two others, and the classification bit tells PVID from
	// VID mode. Port mode comes last because PVID mode has just set both bits, so both must be
	// cleared again.
	const struct {
		port_vlan_mode_t mode;
		int mode_bit, cls_bit;
	} cases[] = {{VLAN_VID_MODE, 1, 0}, {VLAN_PVID_MODE, 1, 1}, {VLAN_PORT_MODE, 0, 0}};
	for (int port = 0; port < 6; ++port) {
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << "port " << port << " mode " << c.mode);
			ASSERT_EQ(set_port_vlan_mode(port, c.mode), 0);
			EXPECT_EQ(sw().bits(22, 0, port, port), c.mode_bit);
			EXPECT_EQ(sw().bits(22, 0, 6 + port, 6 + port), c.cls_bit);
			EXPECT_EQ(get_port_vlan_mode(port), c.mode);
		}
	}
	EXPECT_TRUE(kest_test::log_has("kest_netd: Set port 5 to mode 2"));
	// A port in port mode reads as such whatever its classification bit says.
	sw().at(22, 0) = 1u << 6;
	EXPECT_EQ(get_port_vlan_mode(0), VLAN_PORT_MODE);
	sw().fail_read.insert({22, 0});
	EXPECT_EQ(get_port_vlan_mode(0), VLAN_INVALID_MODE);
}

TEST_F(Icplus, UnknownVidModeAndVlanSwitches)
{
	for (auto m : {UNVID_MODE_DISCARD, UNVID_MODE_TO_CPU, UNVID_MODE_FLOOD}) {
		ASSERT_EQ(set_unknown_vid_mode(m), 0);
		EXPECT_EQ(get_unknown_vid_mode(), m);
	}
	EXPECT_EQ(set_unknown_vid_mode(static_cast<unknown_vid_mode_t>(3)), -1);
	EXPECT_EQ(set_unknown_vid_mode(UNVID_MODE_INVALID), -1);
	// Puts 3 in the field directly, since the setter refuses it. The getter must not pass on a
	// value that has no enumerator.
	sw().at(22, 0) = 0x3000;
	EXPECT_EQ(get_unknown_vid_mode(), UNVID_MODE_INVALID);

	EXPECT_EQ(set_vlan_check(42), 0);
	EXPECT_EQ(get_vlan_check(), 1);
	// The two switches share this register, the VLAN check in bit 4 and the learn constraint in
	// bit 0. Clearing the check later must leave 0x0001.
	EXPECT_EQ(sw().at(20, 13), 0x0010);
	EXPECT_EQ(set_vlan_learn_constraint(-3), 0);
	EXPECT_EQ(get_vlan_learn_constraint(), 1);
	EXPECT_EQ(set_vlan_check(0), 0);
	EXPECT_EQ(sw().at(20, 13), 0x0001);
}

TEST_F(Icplus, AddressTableReadPollsAndDecodes)
{
	// The address words come last bytes first: the third word holds 11:22 and the first 55:66. The
	// fourth word packs filter, priority, FID, port and age from bit 15 down, here 0xA9EB. The
	// fifth, 0x0002, carries the valid flag in bit 1.
	sw().mac_table[517] = {0x5566, 0x3344, 0x1122, static_cast<uint16_t>(0x2 << 14 | 0xA << 10 | 0x7 << 6 | 0x5 << 3 | 0x3), 0x0002};
	addr_table_entry e{};
	ASSERT_EQ(read_address_table(517, &e), 0);
	const uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	EXPECT_EQ(std::memcmp(e.mac, mac, 6), 0);
	EXPECT_EQ(e.filter_info, 2u);
	EXPECT_EQ(e.pri_info, 0xAu);
	EXPECT_EQ(e.fid, 7u);
	EXPECT_EQ(e.port_id, 5u);
	EXPECT_EQ(e.age, 3u);
	EXPECT_EQ(e.valid, 1u);
	// Completion clears just the start and busy bits, so the requested index and the read command
	// can still be checked.
	EXPECT_EQ(sw().bits(21, 14, 9, 0), 517);
	EXPECT_EQ(sw().bits(21, 14, 12, 11), 2);
}

TEST_F(Icplus, AddressTableGivesUpAfterTenBusyReads)
{
	addr_table_entry e{};
	sw().mac_busy_reads = 9;	// ready on the tenth poll
	EXPECT_EQ(read_address_table(1, &e), 0);

	switch_model::reset();
	// One more busy read makes the tenth poll fail too; the data would have come with the
	// eleventh.
	sw().mac_busy_reads = 10;
	testing::internal::CaptureStdout();
	EXPECT_EQ(read_address_table(1, &e), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "timeout waiting for valid data\n");
	// After a timeout the data registers must not be read, as they do not hold the requested
	// entry.
	EXPECT_EQ(sw().reads.count({21, 15}), 0u);

	EXPECT_EQ(read_address_table(1024, &e), -1);
	EXPECT_EQ(read_address_table(-1, &e), -1);
	switch_model::reset();
	// Fails the fourth data word, after the poll and three good reads; a partly read entry still
	// counts as failure.
	sw().fail_read.insert({21, 18});
	EXPECT_EQ(read_address_table(3, &e), -1);
}

TEST_F(Icplus, AddressTableFlushAgesOutAndRestoresTheUnit)
{
	sw().at(20, 14) = 0x0025;	// unit 1, value 5
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(clear_address_table(), 0);
	// Allows 10 ms of slack below the one-second wait.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
	ASSERT_EQ(sw().write_log.size(), 2u);
	// The unit is bits 6-5. Raising it from 1 to 3 turns 0x25 into 0x65 with the value 5 kept, and
	// the second write puts 0x25 back.
	EXPECT_EQ(sw().write_log[0], (switch_model::access{20, 14, 0x0065}));
	EXPECT_EQ(sw().at(20, 14), 0x0025);

	switch_model::reset();
	// If the old unit cannot be read it could not be restored, so the ageing setting must stay
	// untouched.
	sw().fail_read.insert({20, 14});
	EXPECT_EQ(clear_address_table(), -1);
	EXPECT_EQ(sw().write_total, 0);
}

TEST_F(Icplus, Mirroring)
{
	EXPECT_EQ(set_mirror_src_rx(2), 0);
	// The source is stored as a port mask, so port 2 becomes 0x04 and port 5 becomes 0x20.
	EXPECT_EQ(sw().bits(20, 20, 5, 0), 0x04);
	EXPECT_EQ(set_mirror_src_tx(5), 0);
	EXPECT_EQ(sw().bits(20, 21, 5, 0), 0x20);
	EXPECT_EQ(get_mirror_src_tx(), 5);
	// Ports 2 and 3 are both set, and the getter reports the lower one.
	sw().at(20, 20) = 0x000C;
	EXPECT_EQ(get_mirror_src_rx(), 2);
	sw().at(20, 20) = 0;
	EXPECT_EQ(get_mirror_src_rx(), 0);

	EXPECT_EQ(set_mirror_enable(5), 0);
	EXPECT_EQ(get_mirror_enable(), 1);
	EXPECT_EQ(set_mirror_mode(MIRROR_MODE_PORT), 0);
	EXPECT_EQ(get_mirror_mode(), MIRROR_MODE_PORT);
	EXPECT_EQ(set_mirror_dest(4), 0);
	EXPECT_EQ(get_mirror_dest(), 4);
	// Enable is bit 15 and mode 3 fills bits 14-13, together 0xE000; the source mask was zeroed
	// above.
	EXPECT_EQ(sw().at(20, 20), 0xE000);
	EXPECT_EQ(sw().bits(20, 21, 14, 12), 4);

	// Clears the counts of the accesses so far, so that the zero total below speaks for the
	// refused calls alone.
	sw().reset_counts();
	EXPECT_EQ(set_mirror_src_rx(6), -1);
	EXPECT_EQ(set_mirror_src_tx(-1), -1);
	EXPECT_EQ(set_mirror_mode(static_cast<mirror_mode_t>(4)), -1);
	EXPECT_EQ(set_mirror_mode(MIRROR_MODE_INVALID), -1);
	EXPECT_EQ(set_mirror_dest(6), -1);
	EXPECT_EQ(sw().read_total + sw().write_total, 0);
	sw().fail_read.insert({20, 20});
	EXPECT_LT(get_mirror_src_rx(), 0);
}
