// Product table, station-type map and predicates (no fixed paths needed).

#include "kest_pbxtype.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the static side of the device-type code, which needs neither /proc/cmdline nor /arche.
// The first test walks the product table and enforces what its users rely on: names fit for DHCP,
// unique station-type ids and fixed rows for the hardware-selected phones. The second sends ids
// through the lookup functions, and the third compares every predicate with its member list over
// the full uint8_t range.
bool host_label_chars(const char *s, size_t n)
{
	for (size_t i = 0; i < n && s[i]; ++i)
		if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '-')
			return false;
	return true;
}

TEST(PbxTable, RowsSuitTheDhcpNamesAndTheFixedTypes)
{
	std::set<unsigned> etsids;
	for (int t = 0; t < PBX_TYPE_COUNT; ++t) {
		SCOPED_TRACE(t);
		const pbx_info &r = pbx_infos[t];
		// ASSERT rather than EXPECT, since the strlen and character checks below would dereference
		// a null pointer.
		ASSERT_NE(nullptr, r.shortName);
		ASSERT_NE(nullptr, r.name);
		ASSERT_NE(nullptr, r.hostName);
		// The host name is "%.7s-xx-xx-xx": the prefix must be a valid
		// label start, and the vendor class is quoted on a shell line.
		EXPECT_GT(strlen(r.shortName), 0u);
		EXPECT_TRUE(host_label_chars(r.shortName, 7)) << r.shortName;
		// A hyphen passes host_label_chars but may not begin a host label.
		EXPECT_NE('-', r.shortName[0]);
		EXPECT_TRUE(host_label_chars(r.hostName, strlen(r.hostName))) << r.hostName;
		// 63 is the length limit of a single DNS label.
		EXPECT_LE(strlen(r.hostName), 63u);
		// 0 means no id and is shared by many rows, so only real ids must be unique; a duplicate
		// would leave the later row unreachable by id.
		if (r.etsid) {
			EXPECT_TRUE(etsids.insert(r.etsid).second) << "etsid " << unsigned(r.etsid) << " used twice";
		}
	}
	// Literal indices, not enumerators, so that a row moved together with its enumerator still
	// fails here.
	EXPECT_STREQ("Orvik", pbx_infos[9].shortName);
	EXPECT_STREQ("Vela", pbx_infos[14].shortName);
	EXPECT_STREQ("Tamir", pbx_infos[15].shortName);
	EXPECT_STREQ("Sarno", pbx_infos[16].shortName);
	EXPECT_STREQ("Pelka", pbx_infos[19].shortName);
	// The complete flag value is compared: an extra flag fails as much as a missing one.
	for (int t : {9, 14, 15, 16, 19})
		EXPECT_EQ(PBX_FLAG_IS_TEL | PBX_FLAG_VOIP_IFC1, pbx_infos[t].flags) << t;
}

TEST(PbxTable, LookupsByStationTypeId)
{
	// The rows cover mapped ids, ids with no row (99, 255) and ids outside the map (-1, 256). 103
	// carries both VoIP flags and expects the first interface, 107 only the second.
	struct Case {
		int ets;
		const char *shortName;
		int pbx, tel;
		VoipIfcType ifc;
		SytelProtVersion proto;
	} cases[] = {
		{0, "unknown", 0, 0, VoipIfcNone, SystelProtUndef},
		{252, "Pelka", 0, 1, VoipIfc1, SystelProtST4},
		{254, "Tamir", 0, 1, VoipIfc1, SystelProtST4},
		{1, "Wren10", 0, 1, VoipIfcNone, SystelProtST2},
		{103, "TXbus", 1, 0, VoipIfc1, SystelProtST4},
		{107, "TXvirt", 1, 0, VoipIfc2, SystelProtST4},
		{99, "unknown", 0, 0, VoipIfcNone, SystelProtUndef},	// unmapped
		{255, "unknown", 0, 0, VoipIfcNone, SystelProtUndef},
		{256, "unknown", 0, 0, VoipIfcNone, SystelProtUndef},	// out of range
		{-1, "unknown", 0, 0, VoipIfcNone, SystelProtUndef},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ets);
		EXPECT_STREQ(c.shortName, kest_getEtsIdTxt(c.ets));
		// Both functions return the short name, so one expected value serves for the two.
		EXPECT_STREQ(c.shortName, kest_getPbxNameByEtsId(1, c.ets));
		EXPECT_EQ(c.pbx, kest_chkPbxByEtsId(c.ets));
		EXPECT_EQ(c.tel, kest_chkTelByEtsId(c.ets));
		EXPECT_EQ(c.ifc, kest_getVoipIfcByEtsId(c.ets));
		EXPECT_EQ(c.proto, kest_getSystelProtByEtsId(c.ets));
	}
	EXPECT_STREQ("Tessmar Pelka IP phone", kest_getPbxNameByEtsId(0, 252));
	EXPECT_STREQ("kest-pelka", kest_getPbxHostNameByEtsId(252));
}

TEST(StationTypes, Families)
{
	using pred = int (*)(uint8_t);
	struct Family {
		const char *name;
		pred f;
		// The full membership; an id that is not listed must be rejected, and an empty set means
		// that nothing is accepted.
		std::set<int> members;
	} families[] = {
		{"voip_systel", st_is_voip_systel, {3, 246, 252, 253, 254}},
		{"kite", st_chk_typ_tvrel_kite_fam, {3, 246, 252, 253, 254}},
		{"wren", st_chk_typ_tvrel_wren_fam, {1, 2, 4, 250, 251}},
		{"lark", st_chk_typ_tvrel_lark_fam, {}},
		{"finch", st_chk_typ_tvrel_finch_fam, {1, 2, 4, 250, 251}},
		{"kite_wren", st_chk_typ_tvrel_kite_wren_fam, {1, 2, 3, 4, 246, 250, 251, 252, 253, 254}},
		{"tvrel", st_chk_typ_tvrel_fam, {1, 2, 3, 4, 246, 250, 251, 252, 253, 254}},
		{"pallo", st_chk_typ_pallo, {241}},
		{"sorel", st_chk_typ_sorel, {240}},
		{"brant", st_chk_typ_DECT_brant, {243}},
		{"dect", st_chk_typ_DECT_fam, {}},
	};
	// The comparison is with exactly 1 or 0, so a predicate returning some other non-zero value
	// would fail.
	for (const Family &fam : families)
		for (int t = 0; t < 256; ++t)
			EXPECT_EQ(fam.members.count(t) ? 1 : 0, fam.f(static_cast<uint8_t>(t))) << fam.name << " " << t;
}

} // namespace
