// The boot-loader modes of the program: -u (version check) and -b (update),
// the prompt on a terminal (a pty of our own) and without one.
// ctest-labels: sandbox
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_fixture.h"

namespace {

using flashsim::kBlock;
using flashsim::kPage;

constexpr int kMtd = 0;
constexpr uint64_t kDefaultOffset = 0x80000;

/* A boot-loader file: filler with a version banner at `at`. */
std::vector<uint8_t> boot_loader(size_t size, const std::string &banner, size_t at)
{
	std::vector<uint8_t> v(size);
	for (size_t i = 0; i < size; i++)
		v[i] = uint8_t(0x80 + i % 97);
	if (!banner.empty()) {
		std::copy(banner.begin(), banner.end(), v.begin() + long(at));
		v[at + banner.size()] = 0;
	}
	return v;
}

std::string save(const std::string &path, const std::vector<uint8_t> &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
	close(fd);
	return path;
}

class BootLoaderModes : public flashsim::FlashTest {
protected:
	void SetUp() override
	{
		flashsim::FlashTest::SetUp();
		if (IsSkipped())
			return;
		program = flashsim::built_program("imgupdater");
		if (program.empty())
			GTEST_SKIP() << "imgupdater not built";
	}
	/* What a previous update left in flash at offset. */
	void flash_holds(uint64_t offset, const std::vector<uint8_t> &data)
	{
		std::vector<uint8_t> padded = data;
		padded.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
		world.program(kMtd, offset, padded.data(), padded.size());
	}
	std::vector<uint8_t> flash(uint64_t off, size_t len)
	{
		const uint8_t *d = world.mtd_data(kMtd);
		return std::vector<uint8_t>(d + off, d + off + len);
	}
	std::string program;
};

TEST_F(BootLoaderModes, VersionCheck)
{
	flash_holds(kDefaultOffset, boot_loader(kBlock, "U-Boot 2014.07-kest (Jan 01 2015 - 10:00:00)", 5000));
	/* the banner straddles two 256-byte reads of the file */
	std::string same = save("/tmp/same.bin", boot_loader(3000, "U-Boot 2014.07-kest (Mar 03 2016 - 12:00:00)", 253));
	std::string other = save("/tmp/other.bin", boot_loader(3000, "U-Boot 2016.05 (Mar 03 2016 - 12:00:00)", 600));
	std::string none = save("/tmp/none.bin", boot_loader(3000, "", 0));

	flashsim::RunResult r = flashsim::run({program, "-v", "-u", same});
	EXPECT_EQ(r.status, 0) << r.out << r.log;
	EXPECT_NE(r.log.find("main: Version from /dev/mtd/mtd0 at 00080000: 2014.07-kest"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("main: Version from input file: 2014.07-kest"), std::string::npos) << r.log;
	EXPECT_EQ(flashsim::run({program, "-u", other}).status, 1);
	EXPECT_EQ(flashsim::run({program, "-u", none}).status, 255);
	/* the file's version through standard input */
	flashsim::RunOptions in;
	in.stdin_file = same;
	EXPECT_EQ(flashsim::run({program, "-u"}, in).status, 0);

	/* -o moves the place looked at in flash; -u wins over -b */
	r = flashsim::run({program, "-u", "-b", "-o", "0x100000", same});
	EXPECT_EQ(r.status, 255) << r.log;	/* erased there */
	flash_holds(0x100000, boot_loader(kBlock, "U-Boot 2016.05 (x)", 100));
	EXPECT_EQ(flashsim::run({program, "-u", "-o", "1048576", other}).status, 0);
	EXPECT_EQ(world.hdr().trace_len, 0u);	/* nothing written by -u */
}

TEST_F(BootLoaderModes, UpdateFromAPipeWithoutPrompt)
{
	std::vector<uint8_t> bl = boot_loader(kBlock + kBlock / 2, "U-Boot 2016.05 (x)", 64);
	flashsim::RunOptions in;
	in.stdin_data.assign(bl.begin(), bl.end());
	flashsim::RunResult r = flashsim::run({program, "-b"}, in);
	EXPECT_EQ(r.status, 0) << r.out << r.log;
	EXPECT_EQ(r.out, "      BOOTLOADER UPDATE\nwriting to device /dev/mtd/mtd0 at offset 0x00080000\nWrote 262144 bytes.\n");
	EXPECT_EQ(flash(kDefaultOffset, bl.size()), bl);
	EXPECT_EQ(flash(kDefaultOffset + bl.size(), kBlock / 2), std::vector<uint8_t>(kBlock / 2, 0));
}

TEST_F(BootLoaderModes, FailedUpdateSaysTheDeviceMayNotBoot)
{
	world.blocks(kMtd)[kDefaultOffset / kBlock].fail_program = 1;
	std::string file = save("/tmp/bl.bin", boot_loader(kBlock, "U-Boot 1 (x)", 64));
	flashsim::RunResult r = flashsim::run({program, "-b", file});
	EXPECT_EQ(r.status, 255);
	EXPECT_NE(r.out.find("\n\nWARNING\n\nWriting failed...device may be bricked!"), std::string::npos) << r.out;
}

/* A terminal session: the program runs with a pty as its controlling
 * terminal and standard input; we are the one at the keyboard. */
class Terminal {
public:
	bool start(const std::vector<std::string> &argv)
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
			return false;
		std::string slave = ptsname(master_);
		if (pipe2(out_, O_CLOEXEC) != 0)
			return false;
		pid_ = fork();
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			setsid();
			int s = open(slave.c_str(), O_RDWR);
			if (s < 0 || ioctl(s, TIOCSCTTY, 0) != 0 || dup2(s, 0) < 0 || dup2(out_[1], 1) < 0 ||
			    dup2(out_[1], 2) < 0)
				_exit(126);
			std::vector<char *> args;
			for (const std::string &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(out_[1]);
		return pid_ > 0;
	}
	/* Reads standard output until text shows up (or the program ends). */
	bool wait_for(const std::string &text, int timeout_ms = 20000)
	{
		for (int waited = 0; waited < timeout_ms; waited += 20) {
			if (out.find(text) != std::string::npos)
				return true;
			struct pollfd p = {out_[0], POLLIN, 0};
			if (poll(&p, 1, 20) == 1) {
				char buf[512];
				ssize_t n = read(out_[0], buf, sizeof buf);
				if (n <= 0)
					return out.find(text) != std::string::npos;
				out.append(buf, size_t(n));
			}
		}
		return false;
	}
	/* Types a line; again every so often until the program reacts, since
	 * it empties the terminal's input right after asking. */
	bool answer(const std::string &line, const std::string &reaction)
	{
		for (int i = 0; i < 50; i++) {
			if (write(master_, line.data(), line.size()) != ssize_t(line.size()))
				return false;
			if (wait_for(reaction, 200))
				return true;
		}
		return false;
	}
	int finish()
	{
		wait_for("\x01never", 20000);	/* to the end of its output */
		int st = 0;
		waitpid(pid_, &st, 0);
		close(out_[0]);
		close(master_);
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	std::string out;

private:
	int master_ = -1;
	int out_[2] = {-1, -1};
	pid_t pid_ = -1;
};

TEST_F(BootLoaderModes, PromptOnATerminal)
{
	std::vector<uint8_t> bl = boot_loader(kBlock, "U-Boot 2016.05 (x)", 64);
	std::string file = save("/tmp/bl.bin", bl);

	/* declined: nothing written */
	Terminal t;
	ASSERT_TRUE(t.start({program, "-b", "-o", "262144", file}));
	ASSERT_TRUE(t.wait_for("Type \"y\" to continue...")) << t.out;
	EXPECT_NE(t.out.find("      BOOTLOADER UPDATE\nwriting to device /dev/mtd/mtd0 at offset 0x00040000\n"
			     "WARNING: This may brick your device!\n"
			     "WARNING: Offset does not match BOOTLOADER_OFFSET!\n"),
		  std::string::npos)
		<< t.out;
	ASSERT_TRUE(t.answer("n\n", "Aborting."));
	EXPECT_EQ(t.finish(), 0);
	EXPECT_EQ(world.hdr().trace_len, 0u);

	/* accepted at the usual offset: one warning, then the write */
	Terminal t2;
	ASSERT_TRUE(t2.start({program, "-b", file}));
	ASSERT_TRUE(t2.wait_for("Type \"y\" to continue...")) << t2.out;
	EXPECT_EQ(t2.out.find("Offset does not match"), std::string::npos);
	ASSERT_TRUE(t2.answer("y\n", "Wrote 131072 bytes.\n")) << t2.out;
	EXPECT_EQ(t2.finish(), 0);
	EXPECT_EQ(flash(kDefaultOffset, bl.size()), bl);
}

} // namespace
