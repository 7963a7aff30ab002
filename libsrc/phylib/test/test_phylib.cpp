// The MII access's contract around the ioctl: closed state and the socket's
// life. The kernel's answers to the requests are in test_phylib_ioctl_host.cpp.

#include "phylib.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>


TEST(Phylib, ClosedAccessFailsSilently)
{
	phylib_close();
	testing::internal::CaptureStdout();
	EXPECT_EQ(phy_read(20, 1), -1);
	EXPECT_EQ(phy_write(20, 1, 0x1234), -1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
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
