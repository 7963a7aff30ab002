// Boot marker on raw NAND (/dev/mtd/mtd1, simulated) and on block devices.
// ctest-labels: sandbox
#include "bootmarker.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_fixture.h"

namespace {

using flashsim::kBlock;
using flashsim::kPage;

// Exercises the boot marker, a small value that is stored as a log in NAND or as one sector of a
// block device. In NAND each write fills one more page with the value, from the last page of block
// 1 downwards, and the lowest written page is the current marker. Block 0 is the backup, used once
// block 1 is bad or fails. The tests prepare pages and faults in the simulator, call the read and
// write functions, then compare their answer with the simulator's own boot-loader view, the block
// state and the log.
constexpr const char *kMarkerDev = "/dev/mtd/mtd1";
constexpr int kMtd = 1;
constexpr int kPagesPerBlock = kBlock / kPage;

class BootMarker : public flashsim::FlashTest {
protected:
	/* A marker page as an earlier switch left it. */
	void put_page(uint64_t off, uint8_t value)
	{
		std::vector<uint8_t> page(kPage, value);
		world.program(kMtd, off, page.data(), page.size());
	}
	/* n markers in the block at start, top page first, values alternating
	 * from first. */
	void put_log(uint64_t start, int n, uint8_t first)
	{
		// For three markers starting with 1, pages 63, 62 and 61 get 1, 2 and 1, so the current
		// marker is the last one written, 1.
		for (int i = 0; i < n; i++)
			put_page(start + kBlock - uint64_t(i + 1) * kPage, uint8_t(i % 2 ? 3 - first : first));
	}
	// Counts requests, not successes: an attempt that the simulator makes fail is counted too.
	int markbad_requests(uint64_t block_off)
	{
		int n = 0;
		// The trace length can exceed the entries the array holds, so the loop is limited to the
		// array.
		uint32_t len = std::min<uint32_t>(world.hdr().trace_len, flashsim::kTraceLen);
		for (uint32_t i = 0; i < len; i++) {
			const auto &e = world.hdr().trace[i];
			if (e.kind == flashsim::TRACE_MARKBAD && e.dev == kMtd && e.off == block_off)
				n++;
		}
		return n;
	}
};

TEST_F(BootMarker, FreshBlockThenFirstMarkerInTheLastPage)
{
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_NE(log().find("flash_read_marker_int: Empty block"), std::string::npos) << log();

	EXPECT_EQ(flash_write_marker(kMarkerDev, 2), 0);
	const uint8_t *d = world.mtd_data(kMtd);
	// The last page of block 1 starts at 0x40000 - 0x800 = 0x3F800, the address in the expected
	// message.
	uint64_t last = 2 * kBlock - kPage;
	EXPECT_EQ(std::vector<uint8_t>(d + last, d + last + kPage), std::vector<uint8_t>(kPage, 2));
	EXPECT_EQ(d[last - 1], 0xFF);	/* nothing else written */
	EXPECT_EQ(flash_read_marker(kMarkerDev), 2);
	EXPECT_EQ(world.boot_loader_marker(kMtd), 2);
	EXPECT_NE(log().find("flash_write_marker_int: writing 2048 bytes of 2 at 0x3F800"), std::string::npos)
		<< log();
}

TEST_F(BootMarker, WholeBlockCycleEndsWithOneErase)
{
	/* E/W - 1 markers fill the block; every one is readable by both the
	 * updater and the boot loader as soon as it is written. */
	for (int i = 0; i < kPagesPerBlock - 1; i++) {
		// Alternating values make a stale marker visible: a reader that stopped one page early
		// would return the other value.
		int value = 1 + i % 2;
		ASSERT_EQ(flash_write_marker(kMarkerDev, value), 0) << "write " << i;
		ASSERT_EQ(flash_read_marker(kMarkerDev), value) << "write " << i;
		ASSERT_EQ(world.boot_loader_marker(kMtd), value) << "write " << i;
	}
	const uint8_t *d = world.mtd_data(kMtd);
	// The 63rd write, i = 62, has value 1 and lands in page 1. Page 0 stays erased, which is how a
	// full log differs from a block of foreign data.
	EXPECT_EQ(d[kBlock + kPage], 1 + (kPagesPerBlock - 2) % 2);	/* lowest marker: second page */
	EXPECT_EQ(d[kBlock], 0xFF);					/* first page never written */
	EXPECT_EQ(world.blocks(kMtd)[1].erase_count, 0u);

	// The 64th write finds no page left, so it erases the block and starts again at the top. It
	// repeats the current value 1 and is still written, not skipped as a duplicate.
	ASSERT_EQ(flash_write_marker(kMarkerDev, 1), 0);
	EXPECT_EQ(world.blocks(kMtd)[1].erase_count, 1u);
	// The pointer taken before the write shows the simulator's live memory, so it can be reused
	// here.
	EXPECT_EQ(d[2 * kBlock - kPage], 1);
	EXPECT_EQ(d[2 * kBlock - 2 * kPage], 0xFF);
	EXPECT_EQ(d[kBlock + kPage], 0xFF);
	EXPECT_EQ(flash_read_marker(kMarkerDev), 1);
	EXPECT_EQ(world.blocks(kMtd)[0].erase_count, 0u);	/* backup untouched */
}

TEST_F(BootMarker, BadBlockOneUsesTheBackupBlockByTheSameRules)
{
	world.blocks(kMtd)[1].bad = 1;
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_NE(log().find("get_marker_position: block bad, using backup block"), std::string::npos);

	// 63 writes fill block 0. The last one, i = 63 with value 2, erases it and lands in its top
	// page.
	for (int i = 0; i < kPagesPerBlock; i++)	/* one more than fits: erases block 0 */
		ASSERT_EQ(flash_write_marker(kMarkerDev, 1 + i % 2), 0) << i;
	EXPECT_EQ(flash_read_marker(kMarkerDev), 1 + (kPagesPerBlock - 1) % 2);
	EXPECT_EQ(world.boot_loader_marker(kMtd), 1 + (kPagesPerBlock - 1) % 2);
	EXPECT_EQ(world.blocks(kMtd)[0].erase_count, 1u);
	EXPECT_EQ(world.mtd_data(kMtd)[kBlock - kPage], 1 + (kPagesPerBlock - 1) % 2);
	const uint8_t *d = world.mtd_data(kMtd);
	// The bad block must not be written at all, not even by the erase cycle.
	EXPECT_EQ(std::vector<uint8_t>(d + kBlock, d + 2 * kBlock), std::vector<uint8_t>(kBlock, 0xFF));
}

// The last byte given for a page fills the rest of it, so {1, 2} is a page starting with 1 and
// otherwise 2. Each list needs at least one byte.
struct ReadCase {
	const char *name;
	std::vector<std::pair<int, std::vector<uint8_t>>> pages;	/* page index in block 1, first bytes */
	int expect;
	const char *log;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class BootMarkerRead : public BootMarker, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(BootMarkerRead, Contents)
{
	const ReadCase &c = GetParam();
	for (const auto &p : c.pages) {
		std::vector<uint8_t> page(kPage, p.second.back());
		std::copy(p.second.begin(), p.second.end(), page.begin());
		world.program(kMtd, kBlock + uint64_t(p.first) * kPage, page.data(), page.size());
	}
	EXPECT_EQ(flash_read_marker(kMarkerDev), c.expect);
	if (c.log) {
		EXPECT_NE(log().find(c.log), std::string::npos) << log();
	}
}

// Page 63 is the top page, at 0x3F800. The scan goes down from there and stops at the first erased
// page, so a marker in page 62 below an erased page 63 is not found. The first two bytes of the
// marker page must agree, but their value is not limited to 1 and 2: a 7 is returned as it is.
INSTANTIATE_TEST_SUITE_P(
	Cases, BootMarkerRead,
	::testing::Values(
		ReadCase{"OneMarker", {{63, {1}}}, 1, "flash_read_marker_int: reading marker at 0x3F800"},
		ReadCase{"NewestIsLowest", {{63, {1}}, {62, {2}}, {61, {1}}}, 1, nullptr},
		ReadCase{"BytesDiffer", {{63, {2}}, {62, {1, 2}}}, -1, "flash_read_marker_int: marker invalid, 1/2"},
		ReadCase{"OtherValuesAreReported", {{63, {7}}}, 7, nullptr},
		ReadCase{"TopPageErasedHidesTheRest", {{62, {1}}}, -1, "flash_read_marker_int: Empty block"},
		ReadCase{"Fresh", {}, -1, "flash_read_marker_int: Empty block"}),
	[](const ::testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

// Without any erased page the block cannot be a marker log. Both calls fail, reading with -1 and
// writing with 17, and the foreign contents survive.
TEST_F(BootMarker, FullyWrittenBlockIsNeitherReadNorErased)
{
	std::vector<uint8_t> foreign(kBlock, 0x42);
	world.program(kMtd, kBlock, foreign.data(), foreign.size());
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_EQ(flash_write_marker(kMarkerDev, 1), 17);
	EXPECT_NE(log().find("get_marker_position: Start of block reached, but first page was empty!?"),
		  std::string::npos);
	EXPECT_EQ(world.blocks(kMtd)[1].erase_count, 0u);
	EXPECT_EQ(world.mtd_data(kMtd)[kBlock + 100], 0x42);
}

TEST_F(BootMarker, UnreadablePageMarksBlockOneBadAndFallsBackToTheBackup)
{
	put_log(kBlock, 3, 1);
	// The backup holds 2 while the newest marker in block 1 is 1, so the result shows which block
	// was used.
	put_log(0, 1, 2);
	world.blocks(kMtd)[1].fail_read = 1;
	EXPECT_EQ(flash_read_marker(kMarkerDev), 2);
	EXPECT_NE(log().find("get_marker_position: read failed"), std::string::npos);
	EXPECT_EQ(world.blocks(kMtd)[1].bad, 1);
	EXPECT_EQ(world.boot_loader_marker(kMtd), 2);
}

TEST_F(BootMarker, UnreadableMarkerPageMarksItsBlockBad)
{
	// Block 0 stays empty, so there is no marker to fall back to and the result is -1.
	put_log(kBlock, 1, 1);
	/* the scan reads the top page and the erased one below; then the
	 * two marker bytes cannot be read */
	world.blocks(kMtd)[1].read_skip = 2;
	world.blocks(kMtd)[1].fail_read = 1;
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_NE(log().find("flash_read_marker_int: read failed"), std::string::npos) << log();
	EXPECT_EQ(world.blocks(kMtd)[1].bad, 1);
}

TEST_F(BootMarker, FailedProgramMovesTheLogToTheBackupBlock)
{
	put_log(kBlock, 2, 1);	/* current marker: 2 */
	world.blocks(kMtd)[1].fail_program = -1;
	EXPECT_EQ(flash_write_marker(kMarkerDev, 1), 0);
	EXPECT_NE(log().find("flash_write_marker_int: write failed"), std::string::npos);
	EXPECT_EQ(world.blocks(kMtd)[1].bad, 1);
	// The log starts afresh in the backup block, with its first marker in the top page of block 0.
	EXPECT_EQ(world.mtd_data(kMtd)[kBlock - kPage], 1);
	EXPECT_EQ(flash_read_marker(kMarkerDev), 1);
	EXPECT_EQ(world.boot_loader_marker(kMtd), 1);
}

TEST_F(BootMarker, FailedEraseMovesTheLogToTheBackupBlock)
{
	// 63 markers leave no free page, which forces the next write to erase. The last of them is 2,
	// so reading 1 afterwards proves that the new marker counts.
	put_log(kBlock, kPagesPerBlock - 1, 2);
	world.blocks(kMtd)[1].fail_erase = -1;
	EXPECT_EQ(flash_write_marker(kMarkerDev, 1), 0);
	EXPECT_NE(log().find("flash_write_marker_int: Erase failed at 20000"), std::string::npos) << log();
	EXPECT_EQ(world.blocks(kMtd)[1].bad, 1);
	EXPECT_EQ(flash_read_marker(kMarkerDev), 1);
}

/* The backup block is never asked for its bad mark: when it fails too,
 * the operation must end rather than restart on it for ever. */
TEST_F(BootMarker, FailingBackupBlockEndsAfterBoundedAttempts)
{
	world.blocks(kMtd)[1].bad = 1;
	world.blocks(kMtd)[0].fail_program = -1;
	EXPECT_EQ(flash_write_marker(kMarkerDev, 2), 17);
	// One request means the failing backup block was tried once and then given up.
	EXPECT_EQ(markbad_requests(0), 1);
	EXPECT_NE(log().find("flash_write_marker_int: giving up, backup block failed"), std::string::npos) << log();

	// Empties the trace, so that the requests counted below come from the next call alone.
	world.reset_counters();
	world.blocks(kMtd)[0].fail_read = -1;
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_EQ(markbad_requests(0), 1);

	/* a block that cannot even be marked bad: block 1 stays in use */
	world.reset_counters();
	// Takes back the bad mark by hand, so that block 1 is the first choice again.
	world.blocks(kMtd)[1].bad = 0;
	world.blocks(kMtd)[1].fail_read = -1;
	world.blocks(kMtd)[1].fail_markbad = -1;
	EXPECT_EQ(flash_read_marker(kMarkerDev), -1);
	EXPECT_EQ(flash_write_marker(kMarkerDev, 1), 17);
	// The read and the write each try block 1 twice before giving up, and each try asks for the
	// bad mark.
	EXPECT_EQ(markbad_requests(kBlock), 4);	/* two per call */
	EXPECT_NE(log().find("Mark bad failed at 20000"), std::string::npos);
}

TEST_F(BootMarker, MissingDeviceAndBadValues)
{
	EXPECT_EQ(flash_read_marker("/dev/mtd/mtd9"), -1);
	EXPECT_EQ(flash_write_marker("/dev/mtd/mtd9", 1), 17);
	EXPECT_NE(log().find("open_flash_partition: error opening device /dev/mtd/mtd9"), std::string::npos);
	/* 0xFF would read as an erased page */
	EXPECT_EQ(flash_write_marker(kMarkerDev, 0xFF), 17);
	// Both the missing device and the refused value must end before anything reaches the flash.
	EXPECT_EQ(world.hdr().trace_len, 0u);
}

class BlockDeviceMarker : public flashsim::FlashTest {
protected:
	void SetUp() override
	{
		flashsim::FlashTest::SetUp();
		// A skip in the base class only returns from its own SetUp, so it has to be checked here
		// before going on.
		if (IsSkipped())
			return;
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		// Two 4 KiB halves of zeros; the marker sector starts at the second one, so stray writes
		// before it can be seen.
		ASSERT_EQ(ftruncate(fd, 8192), 0);
		close(fd);
		part.path = path.c_str();
		part.offset = 4096;
	}
	// Opens the file anew for each check and reads past the code under test.
	std::vector<uint8_t> sector_at(off_t off)
	{
		std::vector<uint8_t> s(512);
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_EQ(pread(fd, s.data(), s.size(), off), 512);
		close(fd);
		return s;
	}
	std::string path = "/tmp/bdev-marker.img";
	part_info part{};
};

TEST_F(BlockDeviceMarker, WriteReadAndCorruption)
{
	EXPECT_EQ(bdev_write_marker(&part, 1), 0);
	EXPECT_EQ(sector_at(4096), std::vector<uint8_t>(512, 1));
	EXPECT_EQ(sector_at(4096 - 512), std::vector<uint8_t>(512, 0));
	EXPECT_EQ(bdev_read_marker(&part), 1);
	EXPECT_NE(log().find("bdev_handle_marker: writing marker in /tmp/bdev-marker.img at 0x1000"), std::string::npos);

	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	// Makes the first two bytes differ, 1 and 0, which is what the reader reports as corrupt.
	ASSERT_EQ(pwrite(fd, "\x01\x00", 2, 4096), 2);
	close(fd);
	EXPECT_EQ(bdev_read_marker(&part), -1);
	EXPECT_NE(log().find("bdev_handle_marker: Boot marker corrupt: 1 / 0"), std::string::npos);

	// Only 100 of the 512 bytes lie within the file, so the read comes up short.
	part.offset = 8192 - 100;	/* sector runs past the end */
	EXPECT_EQ(bdev_read_marker(&part), -1);
	EXPECT_NE(log().find("Error reading boot marker"), std::string::npos);

	part.path = "/tmp/no-such-device";
	EXPECT_EQ(bdev_read_marker(&part), -1);
	EXPECT_EQ(bdev_write_marker(&part, 2), 17);
	EXPECT_NE(log().find("bdev_handle_marker: Error opening part /tmp/no-such-device"), std::string::npos);
}

} // namespace
