#include "kest_systemcall.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kest_log_capture.h"

namespace {

TEST(KestSystem, ReturnsTheWaitStatus)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	int rc = kest_system("exit 3");
	ASSERT_TRUE(WIFEXITED(rc));
	EXPECT_EQ(WEXITSTATUS(rc), 3);
	EXPECT_EQ(kest_system("true"), 0);
	EXPECT_TRUE(log.contains("kest_system: maxfd=")) << log.text();
}

TEST(KestSystem, CommandInheritsOnlyStandardDescriptors)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);	// without O_CLOEXEC, as old code opens things
	// The shell reports whether the pipe's write end is open in the child.
	std::string cmd = "test -e /proc/self/fd/" + std::to_string(fds[1]) + " && exit 7; exit 0";
	int rc = kest_system(cmd.c_str());
	ASSERT_TRUE(WIFEXITED(rc));
	EXPECT_EQ(WEXITSTATUS(rc), 0);
	// Our own process keeps the descriptor usable.
	EXPECT_EQ(write(fds[1], "x", 1), 1);
	EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
	close(fds[0]);
	close(fds[1]);
}

// The boards' kernel has no close_range: there every descriptor is marked one
// by one. A seccomp filter makes close_range fail here the same way. The
// filter stays on this test process (and its children), which changes
// nothing for the tests that follow.
TEST(KestSystem, PerDescriptorFallbackWithoutCloseRange)
{
#if defined(SYS_close_range)
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
				  filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		GTEST_SKIP() << "no seccomp filter here: " << strerror(errno);
	ASSERT_EQ(syscall(SYS_close_range, 100U, 100U, 0U), -1);
	ASSERT_EQ(errno, ENOSYS);
#endif
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::string cmd = "test -e /proc/self/fd/" + std::to_string(fds[1]) + " && exit 7; exit 0";
	int rc = kest_system(cmd.c_str());
	ASSERT_TRUE(WIFEXITED(rc));
	EXPECT_EQ(WEXITSTATUS(rc), 0);
	EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
	close(fds[0]);
	close(fds[1]);
}

TEST(KestSystemcall, CapturesLinesWithHtmlBreaks)
{
	char buf[256];
	EXPECT_EQ(kest_systemcall("printf 'one\\ntwo\\nthree\\n'", buf, sizeof(buf), true), 0);
	EXPECT_STREQ(buf, "one\n<br/>two\n<br/>three\n<br/>");
	EXPECT_EQ(kest_systemcall("printf 'one\\ntwo\\n'", buf, sizeof(buf), false), 0);
	EXPECT_STREQ(buf, "one\ntwo\n");
}

TEST(KestSystemcall, CutsToTheBufferAndSaysSo)
{
	char buf[4];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(kest_systemcall("printf 'a\\nb\\nc\\n'", buf, sizeof(buf), true), 1);
	EXPECT_STREQ(buf, "a\n<");

	// Exactly filling the buffer is not a cut.
	char exact[5];
	EXPECT_EQ(kest_systemcall("printf 'abcd'", exact, sizeof(exact), false), 0);
	EXPECT_STREQ(exact, "abcd");
	EXPECT_EQ(kest_systemcall("printf 'abcde'", exact, sizeof(exact), false), 1);
	EXPECT_STREQ(exact, "abcd");
}

TEST(KestSystemcall, LongOutputIsReadInLinePiecesAndStopsEarly)
{
	char buf[2000];
	// 1500 characters on one line: longer than one read of 511.
	EXPECT_EQ(kest_systemcall("head -c 1500 /dev/zero | tr '\\0' y", buf, sizeof(buf), false), 0);
	EXPECT_EQ(strlen(buf), 1500U);
	// Endless output: reading stops at the cut and the command is ended.
	char small[64];
	EXPECT_EQ(kest_systemcall("yes", small, sizeof(small), false), 1);
	EXPECT_EQ(strlen(small), 63U);
}

TEST(KestSystemcall, NoOutputOrNoCommand)
{
	char buf[16] = "stale";
	EXPECT_EQ(kest_systemcall("true", buf, sizeof(buf), true), -1);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(kest_systemcall(nullptr, buf, sizeof(buf), false), -1);
	// Without a buffer any output is a cut; nothing is written.
	EXPECT_EQ(kest_systemcall("echo hi", nullptr, 16, false), 1);
	EXPECT_EQ(kest_systemcall("echo hi", buf, 0, false), 1);
	EXPECT_EQ(kest_systemcall("echo hi >/dev/null", buf, sizeof(buf), false), -1);
}

}  // namespace
