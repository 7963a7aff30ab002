// Raw flash writer, boot-loader version scan and the timed ioctl, against
// the simulated boot-loader partition /dev/mtd/mtd0.
// ctest-labels: sandbox
#include "blup.h"
#include "upd_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_fixture.h"

namespace {

using flashsim::kBlock;
using flashsim::kPage;

// Checks three things against a simulated flash partition: writing a boot loader block by block,
// finding a version banner in a file, pipe or device, and reporting slow ioctls. Input goes
// through a scratch file or a pipe into the function under test, and the outcome is then read back
// from the simulator's memory, block flags and trace as well as from the captured log. Faults are
// planted in the simulator's blocks before the call, since the write consumes them. The fixed
// input path is shared, so a new input file replaces the previous one.
constexpr const char *kBootDev = "/dev/mtd/mtd0";
constexpr int kMtd = 0;
constexpr int64_t kOffset = 0x80000;
constexpr uint32_t kFirst = kOffset / kBlock;	/* block 4 */

// Values stay within 0 to 250, so pattern data never contains the 0xFF of erased flash. The
// sequence repeats every 251 bytes, which does not divide a page or block, so data landing in the
// wrong page shows up. Seed 7 starts 7, 138, 18.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = uint8_t((i * 131 + seed) % 251);
	return v;
}

// Returns a descriptor positioned at the start, which the caller closes. The file stays behind, so
// tests can also open it again by its path.
int file_with(const std::vector<uint8_t> &data)
{
	const char *path = "/tmp/blup-input.bin";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
	lseek(fd, 0, SEEK_SET);
	return fd;
}

class Blup : public flashsim::FlashTest {
protected:
	// Copies the bytes, so a result does not change with later writes. There is no range check:
	// off + len must stay inside the partition.
	std::vector<uint8_t> flash(uint64_t off, size_t len)
	{
		const uint8_t *d = world.mtd_data(kMtd);
		return std::vector<uint8_t>(d + off, d + off + len);
	}
	bool erased(uint32_t block)
	{
		return flash(uint64_t(block) * kBlock, kBlock) == std::vector<uint8_t>(kBlock, 0xFF);
	}
};

// The expected result counts flash used from the offset on, not input bytes: whole blocks,
// including skipped ones. One block of input with the first block bad therefore gives 2 * kBlock.
struct WriteCase {
	const char *name;
	size_t input;				/* bytes */
	std::vector<uint32_t> bad;		/* blocks marked bad */
	std::vector<uint32_t> erase_fails;	/* blocks whose erase fails */
	int expect;				/* result */
	uint32_t data_block;			/* where the data starts */
	const char *log;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class BlupWrite : public Blup, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(BlupWrite, Layout)
{
	const WriteCase &c = GetParam();
	for (uint32_t b : c.bad)
		world.blocks(kMtd)[b].bad = 1;
	for (uint32_t b : c.erase_fails)
		world.blocks(kMtd)[b].fail_erase = -1;
	std::vector<uint8_t> in = pattern(c.input, 7);
	int fd = file_with(in);
	EXPECT_EQ(flash_write_data(fd, kBootDev, kOffset), c.expect);
	close(fd);

	uint64_t start = uint64_t(c.data_block) * kBlock;
	EXPECT_EQ(flash(start, in.size()), in);
	/* the last block begun is completed with zero pages */
	uint64_t end = kOffset + uint64_t(c.expect);
	if (c.input) {
		// The padding runs to the end of the block: OneByte expects 131071 zero bytes,
		// OneAndAHalfBlocks 65536. Skipped blocks lie before start and so do not count here.
		EXPECT_EQ(flash(start + in.size(), end - start - in.size()), std::vector<uint8_t>(end - start - in.size(), 0));
	}
	/* skipped blocks and everything after the end stay as they were */
	for (uint32_t b = kFirst; b < c.data_block; b++)
		EXPECT_TRUE(erased(b)) << "block " << b;
	// The partition has 32 blocks. For OneAndAHalfBlocks the end is 0xC0000, so the check starts
	// at block 6. The erase counter is needed too, because erasing a block that is already blank
	// leaves no trace in its contents.
	for (uint32_t b = uint32_t(end / kBlock); b < 32; b++) {
		EXPECT_TRUE(erased(b)) << "block " << b;
		EXPECT_EQ(world.blocks(kMtd)[b].erase_count, 0u) << "block " << b;
	}
	// A block that could not be erased must end up marked bad, so that later readers skip it as
	// well.
	for (uint32_t b : c.erase_fails)
		EXPECT_EQ(world.blocks(kMtd)[b].bad, 1) << "block " << b;
	if (c.log) {
		EXPECT_NE(log().find(c.log), std::string::npos) << log();
	}
}

// Offsets in the expected messages are hexadecimal without a prefix: 80000 is kOffset, the start
// of block 4. A null log means the messages are not checked.
INSTANTIATE_TEST_SUITE_P(
	Cases, BlupWrite,
	::testing::Values(
		WriteCase{"OneAndAHalfBlocks", kBlock + kBlock / 2, {}, {}, 2 * kBlock, kFirst, "write_data: Erase block at 80000"},
		WriteCase{"ExactlyOneBlock", kBlock, {}, {}, kBlock, kFirst, nullptr},
		WriteCase{"OneByte", 1, {}, {}, kBlock, kFirst, nullptr},
		WriteCase{"PartialPage", 3 * kPage + 5, {}, {}, kBlock, kFirst, nullptr},
		WriteCase{"Empty", 0, {}, {}, 0, kFirst, nullptr},
		WriteCase{"FirstBlockBad", kBlock, {kFirst}, {}, 2 * kBlock, kFirst + 1, "write_data: Skipping bad block at 80000"},
		WriteCase{"EraseFailureMarksBadAndSkips", kBlock, {}, {kFirst}, 2 * kBlock, kFirst + 1,
			  "write_data: Erase failed at 80000"}),
	[](const ::testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

// Block 5 is skipped, so the two halves of the input land in blocks 4 and 6, and the result covers
// all three blocks.
TEST_F(Blup, BadBlockInTheMiddleKeepsTheDataInOrder)
{
	world.blocks(kMtd)[kFirst + 1].bad = 1;
	std::vector<uint8_t> in = pattern(2 * kBlock, 3);
	int fd = file_with(in);
	EXPECT_EQ(flash_write_data(fd, kBootDev, kOffset), int(3 * kBlock));
	close(fd);
	EXPECT_EQ(flash(kOffset, kBlock), std::vector<uint8_t>(in.begin(), in.begin() + kBlock));
	EXPECT_TRUE(erased(kFirst + 1));
	EXPECT_EQ(flash(kOffset + 2 * kBlock, kBlock), std::vector<uint8_t>(in.begin() + kBlock, in.end()));
}

TEST_F(Blup, RefusedAndFailedWrites)
{
	std::vector<uint8_t> in = pattern(1000, 1);
	int fd = file_with(in);
	// One byte past a block boundary is refused before the flash is touched, which the empty trace
	// below confirms.
	EXPECT_EQ(flash_write_data(fd, kBootDev, kOffset + 1), -1);
	EXPECT_NE(log().find("write_data: write not from beginning of block"), std::string::npos);
	EXPECT_EQ(world.hdr().trace_len, 0u);
	EXPECT_EQ(flash_write_data(fd, "/dev/mtd/mtd7", 0), -1);

	/* more than fits between the offset and the end of the partition */
	close(fd);
	// Blocks 4 to 31 offer room for 28 blocks, so 29 run out of space. The logged 400000 is the
	// partition's end, 32 * 0x20000.
	fd = file_with(pattern(29 * kBlock, 2));
	EXPECT_EQ(flash_write_data(fd, kBootDev, kOffset), -1);
	EXPECT_NE(log().find("write_data: end of device reached at 400000"), std::string::npos) << log();
	close(fd);

	/* a page program that fails */
	world.blocks(kMtd)[kFirst].fail_program = 1;
	fd = file_with(in);
	// Only the sign matters here; the log carries the errno, 5 being EIO.
	EXPECT_LT(flash_write_data(fd, kBootDev, kOffset), 0);
	EXPECT_NE(log().find("write_data: error on write: 5: Input/output error"), std::string::npos) << log();
	close(fd);
}

// With no block erasable, the search for a usable one has to stop at the partition's end instead
// of running past it.
TEST_F(Blup, AllBlocksFailingEndsAtTheEndOfThePartition)
{
	for (uint32_t b = kFirst; b < 32; b++)
		world.blocks(kMtd)[b].fail_erase = -1;
	// Block 7 starts at 0xE0000, the address in the expected message. Failing to mark it must not
	// stop the walk: it stays unmarked, yet block 31 is still reached and marked.
	world.blocks(kMtd)[kFirst + 3].fail_markbad = -1;
	int fd = file_with(pattern(100, 1));
	EXPECT_EQ(flash_write_data(fd, kBootDev, kOffset), -1);
	close(fd);
	EXPECT_NE(log().find("write_data: Mark bad failed at E0000"), std::string::npos) << log();
	EXPECT_EQ(world.blocks(kMtd)[kFirst + 3].bad, 0);
	EXPECT_EQ(world.blocks(kMtd)[31].bad, 1);
}

/* Standard input from a pipe arrives in pieces; a short read is not the
 * end of the boot loader. */
TEST_F(Blup, PipeInputInSmallPiecesIsWrittenWhole)
{
	// 134072 bytes go out in 173 writes of 777 bytes, the last one 428. The size does not divide a
	// page, so pages have to be assembled from several reads.
	std::vector<uint8_t> in = pattern(kBlock + 3000, 9);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// A separate process writes while this one reads, because the data may exceed what the pipe
	// can hold.
	pid_t writer = fork();
	if (writer == 0) {
		close(p[0]);
		for (size_t off = 0; off < in.size(); off += 777) {
			size_t n = std::min<size_t>(777, in.size() - off);
			if (write(p[1], in.data() + off, n) != ssize_t(n))
				_exit(1);
			usleep(100);
		}
		// Leaves without running the test framework's or the fixture's cleanup in the child.
		_exit(0);
	}
	// As long as this process held a write end, the reader would never see end of file.
	close(p[1]);
	EXPECT_EQ(flash_write_data(p[0], kBootDev, kOffset), int(2 * kBlock));
	close(p[0]);
	int st;
	waitpid(writer, &st, 0);
	EXPECT_EQ(flash(kOffset, in.size()), in);
}

/* ---- version scan --------------------------------------------------------- */

struct VersionCase {
	const char *name;
	std::vector<std::pair<size_t, std::string>> texts;	/* offset, bytes (a zero is appended) */
	size_t size;
	int expect;
	const char *version;
};

// Each text plus its terminating zero must fit within size, as nothing here checks it. NearTheEnd
// uses bytes 1000 to 1018 of 1020.
std::vector<uint8_t> image_of(const VersionCase &c)
{
	std::vector<uint8_t> v = pattern(c.size, 5);
	// Maps the filler to 32 to 95 and turns 'U' into 'u', so no banner can arise by chance: byte
	// 53 becomes 85, which is 'U', and is replaced. No zero bytes arise either.
	for (uint8_t &b : v)
		b = uint8_t(b % 64 + 32) == 'U' ? 'u' : uint8_t(b % 64 + 32);	/* text-like, no banner */
	for (const auto &t : c.texts) {
		std::copy(t.second.begin(), t.second.end(), v.begin() + long(t.first));
		v[t.first + t.second.size()] = 0;
	}
	return v;
}

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

// The case table keeps only a pointer to these characters, so the string has to live as long as
// the tests run.
const std::string kLongVersion(63, 'v');	/* a 64-byte buffer holds 63 characters */

class BlupVersion : public Blup, public ::testing::WithParamInterface<VersionCase> {};

// The same image must give the same answer by path and by descriptor, however small the pieces in
// which it arrives.
TEST_P(BlupVersion, FileAndPipeAgree)
{
	const VersionCase &c = GetParam();
	std::vector<uint8_t> img = image_of(c);
	int fd = file_with(img);
	close(fd);
	char v[64] = "unchanged";
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, "/tmp/blup-input.bin", 0), c.expect);
	if (c.expect == 0) {
		EXPECT_STREQ(v, c.version);
	}

	/* from a pipe that delivers a few bytes at a time */
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t writer = fork();
	if (writer == 0) {
		close(p[0]);
		for (size_t off = 0; off < img.size(); off += 37)
			if (write(p[1], img.data() + off, std::min<size_t>(37, img.size() - off)) < 0)
				_exit(1);
		_exit(0);
	}
	// Without this the cases that find no banner would wait for more input for ever.
	close(p[1]);
	char v2[64] = "unchanged";
	EXPECT_EQ(kest_parse_uboot_version_fd(v2, sizeof v2, p[0]), c.expect);
	close(p[0]);
	// The parser may stop reading once it has its answer, leaving the writer with data to send.
	// Killing it first keeps waitpid from blocking, and its exit status does not matter.
	kill(writer, SIGKILL);
	waitpid(writer, nullptr, 0);
	if (c.expect == 0) {
		EXPECT_STREQ(v2, c.version);
	}
}

// Offsets are chosen around multiples of 256: at 252 only "U-Bo" lies before the boundary, at 509
// only "U-B" before 512. The version ends before the last parenthesis, and a leading "SPL" is
// dropped. A banner without a parenthesis counts only after a format text with "%s" was seen:
// "U-Boot v9" is accepted, while "U-Boot v1" alone gives -1. Overlong versions are cut to 63
// characters plus the zero.
INSTANTIATE_TEST_SUITE_P(
	Cases, BlupVersion,
	::testing::Values(
		VersionCase{"Plain", {{300, "U-Boot 2014.07 (Jan 01 2015 - 10:00:00)"}}, 2048, 0, "2014.07"},
		VersionCase{"AtTheStart", {{0, "U-Boot 2014.07 (Jan 01 2015 - 10:00:00)"}}, 2048, 0, "2014.07"},
		VersionCase{"SplitAcrossReads", {{252, "U-Boot 2016.01-kest3 (Feb 02 2016 - 11:11:11 +0100)"}}, 1024, 0,
			    "2016.01-kest3"},
		VersionCase{"StartsInTheUpperHalf", {{509, "U-Boot 2014.07 (date)"}}, 1024, 0, "2014.07"},
		VersionCase{"NearTheEnd", {{1000, "U-Boot 2014.07 (x)"}}, 1020, 0, "2014.07"},
		VersionCase{"LastParenthesisCounts", {{10, "U-Boot 2014.07 (rc1) (Jan 01)"}}, 512, 0, "2014.07 (rc1)"},
		VersionCase{"FormatTextThenBareVersion",
			    {{100, "U-Boot SPL %s (%s - %s)"}, {700, "U-Boot 2014.07-kest-1.2"}}, 2048, 0,
			    "2014.07-kest-1.2"},
		VersionCase{"FormatTextAtARoundEnd", {{250, "U-Boot SPL %s"}, {600, "U-Boot v9"}}, 1024, 0, "v9"},
		VersionCase{"SplVersion", {{40, "U-Boot SPL 2014.07 (Jan 01 2015)"}}, 512, 0, "2014.07"},
		VersionCase{"WithoutParenthesisIgnored", {{40, "U-Boot v1"}, {400, "U-Boot 2.0 (d)"}}, 1024, 0, "2.0"},
		VersionCase{"CutToTheBuffer", {{40, "U-Boot " + std::string(100, 'v') + " (d)"}}, 512, 0,
			    kLongVersion.c_str()},
		VersionCase{"NoBanner", {}, 4096, -1, nullptr},
		VersionCase{"OnlyBareCandidates", {{40, "U-Boot v1"}}, 600, -1, nullptr},
		VersionCase{"EmptyInput", {}, 0, -1, nullptr}),
	[](const ::testing::TestParamInfo<VersionCase> &i) { return std::string(i.param.name); });

TEST_F(Blup, VersionOfTheBootLoaderInFlash)
{
	// Only the texts and the size are used here. The two versions differ in "-kest", which shows
	// from which block the answer came.
	VersionCase c{"", {{0, "U-Boot 2014.07 (wrong place)"}, {kBlock + 40, "U-Boot 2014.07-kest (Jan 01)"}},
		      2 * kBlock, 0, nullptr};
	std::vector<uint8_t> img = image_of(c);
	int fd = file_with(img);
	ASSERT_EQ(flash_write_data(fd, kBootDev, kOffset), int(2 * kBlock));
	close(fd);
	char v[64];
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, kBootDev, int(kOffset + kBlock)), 0);
	EXPECT_STREQ(v, "2014.07-kest");
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, kBootDev, int(kOffset)), 0);
	EXPECT_STREQ(v, "2014.07");
	// The image fills blocks 4 and 5 only, so block 20 is still all 0xFF.
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, kBootDev, int(20 * kBlock)), -1);	/* erased flash */
}

TEST_F(Blup, VersionFileErrors)
{
	char v[64];
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, "/tmp/none", 0), -1);
	EXPECT_NE(log().find("Error opening file /tmp/none: No such file or directory (2)"), std::string::npos);
	// The file must exist, so that opening succeeds and the negative offset is what fails.
	int fd = file_with(pattern(10, 1));
	close(fd);
	EXPECT_EQ(kest_parse_uboot_version(v, sizeof v, "/tmp/blup-input.bin", -4), -1);
	EXPECT_NE(log().find("Error setting file position to -4 in file /tmp/blup-input.bin: Invalid argument (22)"),
		  std::string::npos)
		<< log();
	// A directory can be opened for reading but not read, which reaches the read error path with a
	// valid descriptor.
	fd = open("/tmp", O_RDONLY | O_DIRECTORY);
	EXPECT_EQ(kest_parse_uboot_version_fd(v, sizeof v, fd), -1);
	EXPECT_NE(log().find("Error reading from file: Is a directory"), std::string::npos);
	close(fd);
}

/* ---- timed ioctl ---------------------------------------------------------- */

TEST_F(Blup, SlowRequestsAreReportedWithTheCaller)
{
	int fd = open(kBootDev, O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	struct mtd_info_user info;
	world.hdr().ioctl_delay_ms = 30;
	EXPECT_EQ(kest_ioctl(fd, MEMGETINFO, &info, "tester"), 0);	/* not asked: no timing */
	EXPECT_EQ(log().find("kest_ioctl"), std::string::npos);

	// Timing is reported only while this log class is at debug level.
	flashsim::set_log_level(LCE_LAUFZEIT, KESTLOG_LEVEL_DEBUG);
	EXPECT_EQ(kest_ioctl(fd, MEMGETINFO, &info, "tester"), 0);
	EXPECT_EQ(info.erasesize, kBlock);
	std::smatch m;
	std::string text = log();
	// The groups are the descriptor, the thread id, the request, which is not checked, and the
	// milliseconds.
	ASSERT_TRUE(std::regex_search(text, m, std::regex("kest_ioctl fd=([0-9]+) ioctl\\(([0-9]+),([^)]*)\\) t=([0-9]+)mS in tester!")))
		<< text;
	EXPECT_EQ(std::stoi(m[1]), fd);
	EXPECT_EQ(std::stoi(m[2]), int(gettid()));
	// There is no upper limit, since a busy machine may take longer than the simulated 30 ms.
	EXPECT_GE(std::stoi(m[4]), 30);

	clear_log();
	// With logging still on but no delay, the requests below must leave no message: only slow ones
	// are reported.
	world.hdr().ioctl_delay_ms = 0;
	EXPECT_EQ(kest_ioctl(fd, MEMGETINFO, &info, "tester"), 0);
	// 1 << 40 is far beyond the 4 MiB partition, so the request fails with EINVAL.
	int64_t where = 1LL << 40;	/* the result and errno come through unchanged */
	EXPECT_EQ(kest_ioctl(fd, MEMGETBADBLOCK, &where, "tester"), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(log().find("kest_ioctl"), std::string::npos);
	flashsim::set_log_level(LCE_LAUFZEIT, KESTLOG_LEVEL_NONE);
	close(fd);
}

} // namespace
