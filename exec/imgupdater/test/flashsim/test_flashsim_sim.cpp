// The simulation itself: the hardware rules the updater's tests rely on,
// checked through the same system calls the updater makes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flashsim_harness.h"

namespace {

using flashsim::Config;
using flashsim::World;

// Each test gets a new fixture, and so its own World started from fresh flash: bad marks, injected
// failures and fault counts never carry over between tests. Tests act through system calls on the
// device nodes and then check the outcome in the mapped state.
class FlashSim : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		// GTEST_SKIP returns from SetUp and the test body is not run, so a test can rely on a
		// started world.
		if (std::string(flashsim::built_program("flashsim")).empty())
			GTEST_SKIP() << "flash simulation not built for this target";
		if (!flashsim::enter_sandbox(&why))
			GTEST_SKIP() << "no namespaces here: " << why;
		Config c = Config::phone(4, 4);
		// Set before start(), which marks the factory bad blocks. Tests below rely on block 3 of
		// mtd1 being bad and blocks 0 to 2 being good.
		c.mtd[1].bad_blocks = {3};
		ASSERT_TRUE(world.start(c, &why)) << why;
	}

	World world;
};

int open_rw(const char *path)
{
	return open(path, O_RDWR | O_CLOEXEC);
}

TEST_F(FlashSim, NandGeometryAndBadBlockTable)
{
	int fd = open_rw("/dev/mtd/mtd1");
	ASSERT_GE(fd, 0) << strerror(errno);
	mtd_info_user info{};
	ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << strerror(errno);
	EXPECT_EQ(info.type, MTD_NANDFLASH);
	EXPECT_EQ(info.size, 4u * flashsim::kBlock);
	EXPECT_EQ(info.erasesize, flashsim::kBlock);
	EXPECT_EQ(info.writesize, flashsim::kPage);

	loff_t off = 3 * flashsim::kBlock;
	EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 1);	/* factory bad */
	off = 1 * flashsim::kBlock + 4096;		/* any offset inside the block */
	EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 0);
	EXPECT_EQ(ioctl(fd, MEMSETBADBLOCK, &off), 0);
	EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 1);
	// 4 * 131072 = 524288 equals the partition size, so this is the first offset past the end.
	off = 4 * flashsim::kBlock;
	EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), -1);
	EXPECT_EQ(errno, EINVAL);
	close(fd);
	EXPECT_EQ(world.blocks(1)[1].bad, 1);
}

TEST_F(FlashSim, NandProgramsOnlyErasedWholePages)
{
	int fd = open_rw("/dev/mtd/mtd1");
	ASSERT_GE(fd, 0);
	std::vector<char> page(flashsim::kPage, 0x5A);
	// Page 2 starts at offset 4096 in block 0. Fresh flash is erased, so no MEMERASE is needed
	// first.
	ASSERT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kPage), ssize_t(page.size()));
	std::vector<char> back(page.size());
	ASSERT_EQ(pread(fd, back.data(), back.size(), 2 * flashsim::kPage), ssize_t(back.size()));
	EXPECT_EQ(back, page);

	/* second program of the same page: refused and counted */
	EXPECT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kPage), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(world.hdr().faults.double_program, 1u);
	/* half a page */
	EXPECT_EQ(pwrite(fd, page.data(), 100, 3 * flashsim::kPage), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(world.hdr().faults.unaligned_write, 1u);

	// Erasing block 0 covers its 64 pages, page 2 among them: it reads as 0xFF again and may be
	// programmed once more.
	erase_info_user ei = {0, flashsim::kBlock};
	ASSERT_EQ(ioctl(fd, MEMERASE, &ei), 0);
	ASSERT_EQ(pread(fd, back.data(), back.size(), 2 * flashsim::kPage), ssize_t(back.size()));
	EXPECT_EQ(back, std::vector<char>(back.size(), char(0xFF)));
	EXPECT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kPage), ssize_t(page.size()));

	ei = {flashsim::kBlock / 2, flashsim::kBlock};	/* not a block start */
	EXPECT_EQ(ioctl(fd, MEMERASE, &ei), -1);
	EXPECT_EQ(errno, EINVAL);
	ei = {3 * flashsim::kBlock, flashsim::kBlock};	/* bad block */
	EXPECT_EQ(ioctl(fd, MEMERASE, &ei), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(world.hdr().faults.bad_block_erase, 1u);
	close(fd);
}

TEST_F(FlashSim, InjectedFailures)
{
	// Each counter belongs to one block and one kind of operation, so these settings do not
	// disturb each other: 1 fails once, -1 fails every time.
	world.blocks(1)[1].fail_erase = 1;
	world.blocks(1)[2].fail_program = -1;
	world.blocks(1)[0].fail_read = 1;
	world.blocks(1)[0].fail_markbad = 1;
	int fd = open_rw("/dev/mtd/mtd1");
	ASSERT_GE(fd, 0);
	erase_info_user ei = {flashsim::kBlock, flashsim::kBlock};
	EXPECT_EQ(ioctl(fd, MEMERASE, &ei), -1);
	EXPECT_EQ(ioctl(fd, MEMERASE, &ei), 0);	/* only once */
	std::vector<char> page(flashsim::kPage, 1);
	// Two different pages of block 2 are tried, so the second failure can only come from the
	// lasting -1, not from programming a page twice.
	EXPECT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kBlock), -1);
	EXPECT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kBlock + flashsim::kPage), -1);
	char c;
	// Reads, unlike writes, need no page alignment: one byte at offset 5 will do. The first try
	// uses up fail_read, the second succeeds.
	EXPECT_EQ(pread(fd, &c, 1, 5), -1);
	EXPECT_EQ(pread(fd, &c, 1, 5), 1);
	loff_t off = 0;
	EXPECT_EQ(ioctl(fd, MEMSETBADBLOCK, &off), -1);
	EXPECT_EQ(world.blocks(1)[0].bad, 0);
	close(fd);
	// Injected failures are the flash's doing, not the product's, so they must not count as
	// faults.
	EXPECT_EQ(world.fault_count(), 0u);
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string, so the comparison in the test fails
	// instead of an exception being thrown.
	std::ifstream f(path);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(FlashSim, UbiSysfsTree)
{
	EXPECT_EQ(read_file(std::string(flashsim::kUbiSysfs) + "/eraseblock_size"), "129024\n");
	EXPECT_EQ(read_file(std::string(flashsim::kUbiSysfs) + "/ubi0_3/name"), "uImage2\n");
	EXPECT_EQ(read_file(std::string(flashsim::kUbiSysfs) + "/ubi0_4/name"), "rootfs\n");
}

TEST_F(FlashSim, UbiVolumeUpdateRules)
{
	int v = world.vol_index("uImage2");
	ASSERT_EQ(world.vol_path(v), "/dev/ubi0_3");
	int fd = open_rw("/dev/ubi0_3");
	ASSERT_GE(fd, 0) << strerror(errno);
	std::vector<char> data(200000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = char(i * 7);

	EXPECT_EQ(write(fd, data.data(), 10), -1);	/* no update started */
	EXPECT_EQ(errno, EPERM);
	int64_t too_big = int64_t(world.vol(v).capacity) + 1;
	EXPECT_EQ(ioctl(fd, UBI_IOCVOLUP, &too_big), -1);
	EXPECT_EQ(errno, EINVAL);

	// Even a read-only second descriptor blocks the update. It has to be closed before the next
	// UBI_IOCVOLUP can succeed.
	int other = open(world.vol_path(v).c_str(), O_RDONLY | O_CLOEXEC);
	int64_t n = int64_t(data.size());
	EXPECT_EQ(ioctl(fd, UBI_IOCVOLUP, &n), -1);	/* not exclusive */
	EXPECT_EQ(errno, EBUSY);
	close(other);

	/* announced N, only part written, descriptor closed: damaged */
	ASSERT_EQ(ioctl(fd, UBI_IOCVOLUP, &n), 0);
	ASSERT_EQ(write(fd, data.data(), flashsim::kLeb), ssize_t(flashsim::kLeb));
	char c;
	// While the update runs, reads get EBUSY; once the descriptor is closed with only 129024 of
	// 200000 bytes written, they get EBADF.
	EXPECT_EQ(pread(fd, &c, 1, 0), -1);
	EXPECT_EQ(errno, EBUSY);
	close(fd);
	fd = open(world.vol_path(v).c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_EQ(read(fd, &c, 1), -1);
	EXPECT_EQ(errno, EBADF);
	close(fd);

	/* complete update: extra bytes are not taken, contents read back */
	fd = open_rw("/dev/ubi0_3");
	// A damaged volume accepts a new update, and completing that one makes it readable again.
	ASSERT_EQ(ioctl(fd, UBI_IOCVOLUP, &n), 0);
	ASSERT_EQ(write(fd, data.data(), flashsim::kLeb), ssize_t(flashsim::kLeb));
	data.resize(data.size() + 100, 'x');
	// 200100 - 129024 = 71076 bytes are offered, but only the 70976 still missing from the
	// announced 200000 are taken.
	EXPECT_EQ(write(fd, data.data() + flashsim::kLeb, data.size() - flashsim::kLeb),
		  ssize_t(n - flashsim::kLeb));
	EXPECT_EQ(write(fd, data.data(), 1), -1);	/* update is over */
	close(fd);
	data.resize(size_t(n));
	EXPECT_TRUE(world.volume_holds(v, std::vector<uint8_t>(data.begin(), data.end())));
	fd = open(world.vol_path(v).c_str(), O_RDONLY | O_CLOEXEC);
	std::vector<char> back(data.size());
	size_t got = 0;
	// A read may return less than asked. The assertion ends the loop on an error or early end of
	// file, which would otherwise never finish.
	while (got < back.size()) {
		ssize_t k = read(fd, back.data() + got, back.size() - got);
		ASSERT_GT(k, 0);
		got += size_t(k);
	}
	EXPECT_EQ(back, data);
	close(fd);
	// The abandoned first update is not counted.
	EXPECT_EQ(world.vol(v).update_count, 1u);
}

TEST_F(FlashSim, StateSurvivesARestart)
{
	int fd = open_rw("/dev/mtd/mtd1");
	std::vector<char> page(flashsim::kPage, 2);
	// Offset 260096 is the last page of block 1, the block boot_loader_marker() looks at first. It
	// is the only page written there, and its equal bytes of 2 give marker 2.
	ASSERT_EQ(pwrite(fd, page.data(), page.size(), 2 * flashsim::kBlock - flashsim::kPage), ssize_t(page.size()));
	close(fd);
	int v = world.vol_index("rootfs");
	fd = open_rw(world.vol_path(v).c_str());
	int64_t n = 5000;
	ASSERT_EQ(ioctl(fd, UBI_IOCVOLUP, &n), 0);
	ASSERT_EQ(write(fd, page.data(), 100), 100);
	close(fd);

	std::string err;
	ASSERT_TRUE(world.restart(&err)) << err;
	EXPECT_EQ(world.boot_loader_marker(1), 2);
	fd = open(world.vol_path(v).c_str(), O_RDONLY | O_CLOEXEC);
	char c;
	EXPECT_EQ(read(fd, &c, 1), -1);
	EXPECT_EQ(errno, EBADF);	/* the interrupted update is still on flash */
	close(fd);
}

TEST_F(FlashSim, PowerCutKillsTheNamedProcessBeforeTheRequest)
{
	// Must come before the cut is set, since it clears the cut settings too. It also zeroes the
	// mutation count that cut_at is compared with.
	world.reset_counters();
	// The child's pid is known only after fork, so the child waits on this pipe until the parent
	// has stored the cut settings.
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		// With its own copy of the write end closed, the child sees end of file and exits if the
		// parent goes away.
		close(go[1]);
		if (read(go[0], &c, 1) != 1)
			_exit(3);
		int fd = open("/dev/mtd/mtd1", O_RDWR);
		std::vector<char> page(flashsim::kPage, 1);
		for (int i = 1; i <= 4; i++)
			if (pwrite(fd, page.data(), page.size(), 2 * flashsim::kBlock - i * flashsim::kPage) < 0)
				_exit(2);
		_exit(0);
	}
	close(go[0]);
	world.hdr().cut_pid = child;
	// Counting from 0, requests 0 and 1 program the pages at 260096 and 258048; request 2, for
	// 256000, is refused and the child killed.
	world.hdr().cut_at = 2;
	ASSERT_EQ(write(go[1], "g", 1), 1);
	close(go[1]);
	int st;
	// Waiting for the child's end also ensures that none of its requests is running when the state
	// is read.
	waitpid(child, &st, 0);
	ASSERT_TRUE(WIFSIGNALED(st));
	EXPECT_EQ(WTERMSIG(st), SIGKILL);
	EXPECT_EQ(world.hdr().cut_done, 1u);
	const uint8_t *d = world.mtd_data(1);
	EXPECT_EQ(d[2 * flashsim::kBlock - 1 * flashsim::kPage], 1);
	EXPECT_EQ(d[2 * flashsim::kBlock - 2 * flashsim::kPage], 1);
	EXPECT_EQ(d[2 * flashsim::kBlock - 3 * flashsim::kPage], 0xFF);	/* never programmed */
	EXPECT_EQ(world.programmed(1)[(2 * flashsim::kBlock - 3 * flashsim::kPage) / flashsim::kPage], 0);
}

} // namespace
