// The MII access against the kernel's real ioctl path. This machine has no
// switch behind any interface, so what can be checked is the contract around
// the ioctl: closed state, failure reports, and the socket's life.

#include "phylib.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string expected_error(const char *op, int addr, int reg, int err)
{
	return std::string("Error: ") + op + " " + std::to_string(addr) + ":" + std::to_string(reg) + ": " +
	       std::to_string(err) + " " + std::strerror(err) + "\n";
}

} // namespace

TEST(Phylib, ClosedAccessFailsSilently)
{
	phylib_close();
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(20, 1), -1);
	EXPECT_EQ(phy_write(20, 1, 0x1234), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Phylib, IoctlFailuresArePrintedWithAddressAndRegister)
{
	// No such interface: the kernel answers ENODEV for both requests.
	ASSERT_EQ(phylib_init("nosuchif0"), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(21, 14), -1);
	EXPECT_EQ(phy_write(23, 2, 0x3000), -1);
	const std::string out = testing::internal::GetCapturedStdout();
	const int write_err = geteuid() == 0 ? ENODEV : EPERM;
	EXPECT_EQ(out, expected_error("read", 21, 14, ENODEV) + expected_error("write", 23, 2, write_err));

	// The loopback device exists but has no MII bus.
	ASSERT_EQ(phylib_init("lo"), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(20, 0), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Error: read 20:0: ", 0), 0u);
	phylib_close();
}

TEST(Phylib, OverlongInterfaceNamesAreCutTo15Characters)
{
	// "nosuchinterface" is exactly the 15 characters kept of the longer name;
	// the error proves the request went out with a terminated name.
	ASSERT_EQ(phylib_init("nosuchinterface_and_more"), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(20, 3), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_error("read", 20, 3, ENODEV));
	phylib_close();
}

TEST(Phylib, SocketFailureIsPrintedAndLeavesAccessClosed)
{
	phylib_close();
	// No descriptor may be opened while the limit is down, so standard
	// output goes into a pipe prepared beforehand.
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	std::fflush(stdout);
	const int saved_stdout = dup(1);
	ASSERT_GE(saved_stdout, 0);
	ASSERT_EQ(dup2(pipefd[1], 1), 1);
	rlimit old{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	rlimit none = old;
	none.rlim_cur = 0;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
	const int ret = phylib_init("eth0");
	const int err = errno;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	std::fflush(stdout);
	dup2(saved_stdout, 1);
	close(saved_stdout);
	close(pipefd[1]);
	char buf[256] = {};
	const ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
	close(pipefd[0]);
	const std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(out, "Error: socket " + std::to_string(err) + " " + std::strerror(err) + "\n");
	EXPECT_EQ(err, EMFILE);
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(20, 1), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
