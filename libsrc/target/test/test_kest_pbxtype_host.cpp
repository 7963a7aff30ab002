// Device type from the kernel command line and the factory data in /arche,
// each case in a private root with its own /proc/cmdline and /arche.

#include "kest_factorydata.h"
#include "kest_pbxtype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kest_device_root.h"
#include "kest_log_capture.h"

using kest_test::bind_cmdline;
using kest_test::in_device_root;
using kest_test::put_file;

namespace {

// Runs the device-type and factory-data functions against prepared files and compares the text
// that comes back. Each case hands in_device_root one function that sets up the files and one that
// calls the library and packs its results into a string. The values kept once per process make a
// separate child per case necessary. Error lines are counted through the fixture's log, which
// accumulates over the cases of a test until it is cleared.
class DeviceIdentity : public ::testing::Test {
protected:
	void SetUp() override { log.level(LCE_PBXTYPE, KESTLOG_LEVEL_ERROR); }
	LogCapture log;
};

// Every child starts with the device type not yet computed: the parent
// never asks for it.
std::string type_with_cmdline(const std::string &cmdline)
{
	// Type number and short name travel together, as in "15,Tamir", so one comparison covers both
	// the id mapping and the table row.
	return in_device_root([&] { bind_cmdline(cmdline); },
			      [] { return std::to_string(kest_getPbxType()) + "," + kest_getPbxName(1); });
}

TEST_F(DeviceIdentity, HardwareIdSelectsTheDeviceType)
{
	// The id stands first, last and between other tokens, with and without a trailing newline, and
	// hardware ids 4 and 5 share one type.
	struct Case {
		const char *cmdline;
		const char *expected;
	} cases[] = {
		{"console=ttyO0 id=3 quiet\n", "15,Tamir"},
		{"id=0", "9,Orvik"},
		{"id=1 root=/dev/ubiblock0_1", "14,Vela"},
		{"quiet id=2\n", "16,Sarno"},
		{"id=4", "19,Pelka"},
		{"id=5", "19,Pelka"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.expected, type_with_cmdline(c.cmdline)) << c.cmdline;
	// Checked after all six cases: a known id must not log, not even 4 and 5, whose result equals
	// the fallback.
	EXPECT_EQ(0u, log.count("unknown hw_id")) << log.text();
}

TEST_F(DeviceIdentity, MissingOrUnknownIdFallsBackToPelkaWithOneErrorLine)
{
	EXPECT_EQ("19,Pelka", type_with_cmdline("console=ttyO0 quiet\n"));
	// The body asks for the type twice, directly and through kest_getPbxName, yet one line is
	// expected because the computation runs once.
	EXPECT_EQ(1u, log.count("[PBXTYPE-Error ")) << log.text();
	EXPECT_EQ(1u, log.count("unknown hw_id=-1")) << log.text();
	// Without this the line from the previous case would be counted again.
	log.clear();
	EXPECT_EQ("19,Pelka", type_with_cmdline("id=7"));
	EXPECT_EQ(1u, log.count("unknown hw_id=7")) << log.text();
	log.clear();
	// A key that merely starts like "id" is another key.
	EXPECT_EQ("19,Pelka", type_with_cmdline("idx=3 id= ident=2"));
	// None of the three tokens yields a value: "idx" and "ident" are other keys, and "id=" has
	// nothing to convert. The -1 shows that the start value survived.
	EXPECT_EQ(1u, log.count("unknown hw_id=-1")) << log.text();
}

TEST_F(DeviceIdentity, TypeIsComputedOnceAndGettersFollowIt)
{
	const std::string out = in_device_root([] { bind_cmdline("id=2"); }, [] {
		const int first = kest_getPbxType();
		bind_cmdline("id=3");	// changes after the first call do not count
		char buf[160];
		// The getters run after the command line has changed, so a getter that parsed it again
		// would report Tamir instead of Sarno.
		snprintf(buf, sizeof buf, "%d %d %s|%s|%u|%u", first, kest_getPbxType(), kest_getPbxName(0),
			 kest_getPbxHostName(), kest_getPbxNummer(), kest_GetAnlagenID());
		return std::string(buf);
	});
	EXPECT_EQ("16 16 Tessmar Sarno IP phone|kest-sarno|2160|253", out);
}

TEST_F(DeviceIdentity, CommandLineParserConvertsEveryPatternOnce)
{
	const std::string out = in_device_root(
		[] { bind_cmdline("console=ttyO0,115200n8 id=3 mem=512M quiet ubi.mtd=4 id=9\n"); }, [] {
			// Start values that the command line does not contain, so an untouched variable shows
			// up in the result.
			int id = -1, mtd = -1;
			char console[16] = "";
			unsigned mem = 0;
			// The pattern order differs from the token order, which proves that pointers go by
			// key. "%15[^,]" stops at the comma and leaves room for the terminator in console[16].
			// The count of 5 is console, id, mem, ubi.mtd and the second id; "quiet" has no value.
			const int n = kest_parseKrnlCmdline("id=%d console=%15[^,] mem=%uM ubi.mtd=%d", &id, console, &mem, &mtd);
			char buf[128];
			snprintf(buf, sizeof buf, "%d id=%d console=%s mem=%u mtd=%d", n, id, console, mem, mtd);
			return std::string(buf);
		});
	// "id=" appears twice: both are converted, the later one wins.
	EXPECT_EQ("5 id=9 console=ttyO0 mem=512 mtd=4", out);
}

// An empty files function stands for a device without factory data.
std::string with_arche(const std::function<void()> &files, const std::function<std::string()> &body)
{
	return in_device_root(
		[&] {
			bind_cmdline("id=4");
			files();
		},
		body);
}

TEST_F(DeviceIdentity, BrandNameAndId)
{
	// Reads name and id in the same child, since both come from one file but are cached
	// separately.
	auto brand = [] { return std::string(kest_getBrandName()) + "|" + std::to_string(kest_getBrandName_id()); };
	EXPECT_EQ("Lumaro Office|1", with_arche([] { put_file("/arche/brandname", "1 Lumaro Office\n"); }, brand));
	EXPECT_EQ("Tessmar|0", with_arche([] {}, brand));
	EXPECT_EQ("Tessmar|0", with_arche([] { put_file("/arche/brandname", ""); }, brand));
	// Covers the three cases so far: neither a missing nor an empty file is an error.
	EXPECT_EQ(0u, log.count("brandname id")) << log.text();
	EXPECT_EQ("rand|0", with_arche([] { put_file("/arche/brandname", "X:rand"); }, brand));
	// 58 is the hexadecimal code of 'X'. The name is still "rand", because the first two
	// characters are skipped whatever they are.
	EXPECT_EQ(1u, log.count("unable to get brandname id, got 58")) << log.text();
	// Too short to hold a name after the id: empty, never past the text.
	EXPECT_EQ("|1", with_arche([] { put_file("/arche/brandname", "1"); }, brand));
}

TEST_F(DeviceIdentity, SerialNumberIsCutAt32)
{
	auto serial = [](int size) {
		return [size] {
			char buf[100];
			// With no zero byte in the buffer beforehand, the terminator found by strnlen must
			// come from the function.
			memset(buf, 'Z', sizeof buf);
			const int rc = kest_getPbxSerialNumber(buf, size);
			return std::to_string(rc) + ":" + std::string(buf, strnlen(buf, sizeof buf));
		};
	};
	const std::string long_serial = "SN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";	// 38 characters
	// The 38 characters lose their last six although the buffer has room for 99.
	EXPECT_EQ("1:" + long_serial.substr(0, 32),
		  with_arche([&] { put_file("/arche/sernum", long_serial + "\n"); }, serial(100)));
	// Here the caller's size is the tighter limit: four characters and the terminator.
	EXPECT_EQ("1:SN01", with_arche([&] { put_file("/arche/sernum", long_serial); }, serial(5)));
	EXPECT_EQ("1:4711", with_arche([] { put_file("/arche/sernum", "  4711 \n"); }, serial(100)));
	EXPECT_EQ("0:1234567890", with_arche([] {}, serial(100)));
	// The default is cut to the caller's size in the same way, and the result is still 0.
	EXPECT_EQ("0:1234", with_arche([] {}, serial(5)));
}

TEST_F(DeviceIdentity, MacAddressAsTextAndBytes)
{
	auto mac = [] {
		char text[32];
		kest_GetPbxMacAdresseStr(text, sizeof text);
		// Filled with 0xff so that the zeros expected after a failure are known to be written by
		// the call.
		uint8_t b[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		const int rc = kest_GetPbxMacAdresseBin(b, sizeof b);
		// Four bytes cannot hold an address: the call must return 0 and clear the buffer, so the
		// sum of its first and last byte becomes 0.
		uint8_t small[4] = {1, 2, 3, 4};
		const int rc_small = kest_GetPbxMacAdresseBin(small, sizeof small);
		char out[128];
		snprintf(out, sizeof out, "%s|%d %02x%02x%02x%02x%02x%02x|%d %d", text, rc, b[0], b[1], b[2], b[3], b[4],
			 b[5], rc_small, small[0] + small[3]);
		return std::string(out);
	};
	EXPECT_EQ("02:4B:45:53:54:01|1 024b45535401|0 0",
		  with_arche([] { put_file("/arche/macaddr", "02:4B:45:53:54:01\n"); }, mac));
	EXPECT_EQ("|0 000000000000|0 0", with_arche([] {}, mac));
	// The text function passes on what is stored without checking it; only the binary one parses,
	// and it rejects this.
	EXPECT_EQ("not-a-mac|0 000000000000|0 0", with_arche([] { put_file("/arche/macaddr", "not-a-mac"); }, mac));
}

TEST_F(DeviceIdentity, OperatingHoursCounter)
{
	auto hours = [] {
		// An arbitrary start value; "0:77:0" below shows that a failed read leaves the caller's
		// variable alone.
		uint32_t h = 77;
		const int rc = kest_get_betriebsstundenzaehler(&h);
		return std::to_string(rc) + ":" + std::to_string(h) + ":" +
		       std::to_string(kest_get_betriebsstundenzaehler(nullptr));
	};
	EXPECT_EQ("1:12345:0", with_arche([] { put_file("/arche/bsz.dat", "12345\n"); }, hours));
	EXPECT_EQ("0:77:0", with_arche([] {}, hours));
	// Only the missing file logs. The null-pointer call, made in both runs, returns before any
	// logging.
	EXPECT_EQ(1u, log.count("kest_get_betriebsstundenzaehler failed")) << log.text();
}

} // namespace
