// The dispatch table holds 20 message types (two taken by the layer itself).

#include <gtest/gtest.h>

#include <vector>

#include "netlink.h"
#include "kest_log_capture.h"
#include "support/nl_builder.h"

using namespace netmon_test;
using namespace kest_test;

namespace {
std::vector<int> calls;
void first(struct nlmsghdr *nh) { calls.push_back(nh->nlmsg_type); }
void second(struct nlmsghdr *nh) { calls.push_back(-static_cast<int>(nh->nlmsg_type)); }
} // namespace

TEST(NetlinkTable, TwentyTypesThenFullReplacingStillWorks)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	ASSERT_GE(netlink_open_socket(0), 0);	// registers NLMSG_ERROR and NLMSG_DONE
	for (int t = 0; t < NETLINK_CALLBACK_SLOTS - 2; ++t)
		ASSERT_EQ(netlink_set_callback(500 + t, first), 0) << t;
	EXPECT_EQ(netlink_set_callback(400, first), -1);
	EXPECT_EQ(netlink_set_callback(-5, first), -1);
	// Replacing an existing type needs no free entry.
	EXPECT_EQ(netlink_set_callback(517, second), 0);
	EXPECT_EQ(netlink_set_callback(NLMSG_DONE, first), 0);

	// Binary search finds every entry, also at both ends of the table.
	nl_builder b;
	b.msg(NLMSG_DONE).msg(500).msg(509).msg(517).msg(400);
	b.dispatch();
	EXPECT_EQ(calls, (std::vector<int>{NLMSG_DONE, 500, 509, -517}));
}
