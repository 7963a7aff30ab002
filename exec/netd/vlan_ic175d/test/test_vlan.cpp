// setup_switch_vlan against the register model: every register of the
// switch is compared with the state the two settings must produce.

#include "vlan.h"

#include "kest_log_capture.h"
#include "switch_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using switch_model::sw;

namespace {

constexpr int kVidInt = 100, kVidExt = 200, kPrioExt = 5;

struct field {
	int phy, reg, hi, lo, value;
};

// What the switch must hold afterwards, written out field by field as the
// switch's register map places them (independent of the product's table).
std::vector<field> expected_fields(bool int_on, bool ext_on)
{
	const bool both = int_on && ext_on;
	const int m45 = int_on ? 1 : 0, m3 = both ? 1 : 0;
	return {
		{22, 0, 13, 12, 2},		// unknown VIDs flooded
		{22, 0, 5, 5, m45}, {22, 0, 11, 11, 0},	// port 5: VID or port mode
		{22, 0, 4, 4, m45}, {22, 0, 10, 10, 0},	// port 4
		{22, 0, 3, 3, m3}, {22, 0, 9, 9, 0},	// port 3
		{22, 7, 11, 0, kVidExt},	// port 3 PVID
		{22, 7, 15, 12, 2},		// port 3 FID: the external VLAN's
		// entry 5, internal VLAN
		{22, 10, 5, 5, int_on ? 1 : 0},
		{22, 19, 11, 0, kVidInt}, {22, 19, 15, 12, 1},
		{23, 2, 13, 8, int_on ? 0x30 : 0x38},
		{23, 10, 13, 8, 0}, {23, 18, 13, 8, 0},
		{23, 26, 15, 13, 0}, {22, 13, 5, 5, 0},
		// entry 3, external VLAN
		{22, 10, 3, 3, both ? 1 : 0},
		{22, 17, 11, 0, kVidExt}, {22, 17, 15, 12, 2},
		{23, 1, 13, 8, both ? 0x18 : 0x38},
		{23, 9, 13, 8, both ? 0x10 : 0}, {23, 17, 13, 8, both ? 0x08 : 0},
		{23, 25, 15, 13, kPrioExt}, {22, 13, 3, 3, 1},
	};
}

using snapshot = std::array<std::array<uint16_t, switch_model::kRegs>, switch_model::kPhys>;

snapshot fill_with_noise(unsigned seed)
{
	std::mt19937 rng(seed);
	for (auto &phy : sw().r)
		for (auto &v : phy)
			v = static_cast<uint16_t>(rng());
	return sw().r;
}

void expect_state(const snapshot &before, const std::vector<field> &fields)
{
	snapshot want = before;
	for (const auto &f : fields) {
		const unsigned m = ((1u << (f.hi - f.lo + 1)) - 1u) << f.lo;
		uint16_t &v = want[f.phy - 20][f.reg];
		v = static_cast<uint16_t>((v & ~m) | ((static_cast<unsigned>(f.value) << f.lo) & m));
	}
	for (int p = 0; p < switch_model::kPhys; ++p)
		for (int r = 0; r < switch_model::kRegs; ++r)
			EXPECT_EQ(sw().r[p][r], want[p][r]) << "PHY " << 20 + p << " register " << r;
}

// One line of decoded switch state per case, for the record of a test run.
void dump(const char *title)
{
	auto &m = sw();
	std::printf("%s: unvid=%d", title, m.bits(22, 0, 13, 12));
	for (int port = 3; port <= 5; ++port)
		std::printf(" port%d(mode,cls)=%d,%d", port, m.bits(22, 0, port, port), m.bits(22, 0, 6 + port, 6 + port));
	std::printf(" port3 pvid=%d fid=%d\n", m.bits(22, 7, 11, 0), m.bits(22, 7, 15, 12));
	for (int n : {5, 3}) {
		const int h = n / 2;
		std::printf("    entry %d: valid=%d vid=%d fid=%d member=0x%02x add_tag=0x%02x rem_tag=0x%02x prio=%d prio_rewrite=%d\n",
			    n, m.bits(22, 10, n, n), m.bits(22, 14 + n, 11, 0), m.bits(22, 14 + n, 15, 12),
			    m.bits(23, h, 13, 8), m.bits(23, 8 + h, 13, 8), m.bits(23, 16 + h, 13, 8),
			    m.bits(23, 24 + h, 15, 13), m.bits(22, 13, n, n));
	}
}

struct combo {
	bool int_on, ext_on;
};

class SetupSwitchVlan : public ::testing::TestWithParam<combo> {
protected:
	void SetUp() override
	{
		switch_model::reset();
		kest_test::log_reset();
	}
};

} // namespace

TEST_P(SetupSwitchVlan, ProgramsTheResultingStateRegisterByRegister)
{
	const combo c = GetParam();
	// Start from a switch full of unrelated bits: they must all survive.
	const snapshot before = fill_with_noise(c.int_on * 2 + c.ext_on + 1);
	vlan_config in{c.int_on ? 1 : 0, kVidInt, 3};
	vlan_config ex{c.ext_on ? 7 : 0, kVidExt, kPrioExt};
	setup_switch_vlan(&in, &ex);
	expect_state(before, expected_fields(c.int_on, c.ext_on));
	EXPECT_EQ(sw().bad_address, 0);
	std::string title = std::string("int ") + (c.int_on ? "on " : "off") + " ext " + (c.ext_on ? "on " : "off");
	dump(title.c_str());

	// Unchanged settings again: only the valid bits of valid entries are
	// cleared and set again, everything else is read and left alone.
	const int valid = sw().at(22, 10);
	std::vector<switch_model::access> want;
	if (c.int_on)
		want.insert(want.end(), {{22, 10, valid & ~0x20}, {22, 10, valid}});
	if (c.int_on && c.ext_on)
		want.insert(want.end(), {{22, 10, valid & ~0x08}, {22, 10, valid}});
	sw().reset_counts();
	setup_switch_vlan(&in, &ex);
	EXPECT_EQ(sw().write_log, want);
	expect_state(before, expected_fields(c.int_on, c.ext_on));
}

TEST_P(SetupSwitchVlan, LogsWhatItDoes)
{
	const combo c = GetParam();
	vlan_config in{c.int_on ? 1 : 0, kVidInt, 3};
	vlan_config ex{c.ext_on ? 1 : 0, kVidExt, kPrioExt};
	setup_switch_vlan(&in, &ex);
	const int mode45 = c.int_on ? 1 : 0, mode3 = c.int_on && c.ext_on ? 1 : 0;
	char first[128];
	std::snprintf(first, sizeof(first), "kest_netd: setup_switch_vlan: vid intern: %d vid extern: %d state: %d %d",
		      kVidInt, kVidExt, in.state, ex.state);
	std::vector<std::string> want = {
		first,
		"kest_netd: Set port 5 to mode " + std::to_string(mode45),
		"kest_netd: Set port 4 to mode " + std::to_string(mode45),
		"kest_netd: Set port 3 to vid 200 fid 2",
		"kest_netd: Set port 3 to mode " + std::to_string(mode3),
	};
	std::vector<std::string> got;
	for (const auto &l : kest_test::log_lines()) {
		EXPECT_EQ(l.category, LCE_SYSLOG_DAEMON);
		EXPECT_EQ(l.level, KESTLOG_LEVEL_INFO);
		got.push_back(l.text);
	}
	EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
	AllCombinations, SetupSwitchVlan,
	::testing::Values(combo{false, false}, combo{false, true}, combo{true, false}, combo{true, true}),
	[](const ::testing::TestParamInfo<combo> &i) {
		return std::string(i.param.int_on ? "IntOn" : "IntOff") + (i.param.ext_on ? "ExtOn" : "ExtOff");
	});

TEST(SetupSwitchVlanFailures, AFailingFieldLeavesOnlyThatEntryInvalid)
{
	switch_model::reset();
	sw().fail_write.insert({23, 2});	// entry 5's member mask
	vlan_config in{1, kVidInt, 0}, ex{1, kVidExt, kPrioExt};
	setup_switch_vlan(&in, &ex);
	EXPECT_EQ(sw().bits(22, 10, 5, 5), 0);
	EXPECT_EQ(sw().bits(22, 10, 3, 3), 1);
	EXPECT_EQ(sw().bits(23, 1, 13, 8), 0x18);
	EXPECT_EQ(sw().bits(22, 0, 3, 3), 1);
}

TEST(SetupSwitchVlanFailures, ReadErrorsDoNotStopTheSequence)
{
	switch_model::reset();
	sw().fail_read.insert({22, 0});		// modes and unknown-VID policy
	vlan_config in{1, kVidInt, 0}, ex{1, kVidExt, kPrioExt};
	setup_switch_vlan(&in, &ex);
	EXPECT_EQ(sw().bits(22, 10, 5, 5), 1);
	EXPECT_EQ(sw().bits(22, 10, 3, 3), 1);
	EXPECT_EQ(sw().bits(22, 7, 11, 0), kVidExt);
	EXPECT_EQ(sw().writes.count({22, 0}), 0u);
}
