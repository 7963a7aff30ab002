// The MII requests against the kernel's real ioctl path. No interface of
// this machine has a switch behind it, so what is checked is how the
// kernel's refusals are reported. Host only: the user-mode emulation of the
// armhf test run does not translate the MII ioctls.

#include "phylib.h"

#include <gtest/gtest.h>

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

