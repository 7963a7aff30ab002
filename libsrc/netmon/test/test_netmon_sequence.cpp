// Dump sequencing: links, then addresses, then routes, each only once no
// request is pending; and the resync after an interrupted dump. The kernel's
// answers are crafted, the requests go out on a real socket that is never
// read (read-only dump requests).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlink.h"
#include "netmon.h"
#include "kest_log_capture.h"
#include "support/nl_builder.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

std::vector<int> phases;
void on_resync(int phase) { phases.push_back(phase); }
int links_seen;
void on_link(int, int, const char *, const char *, int, uint8_t *, int, int, int) { ++links_seen; }

int fd;

// The sequence number the next request will carry.
int next_seq()
{
	const int s = netlink_request_dump(fd, RTM_GETLINK);
	nl_builder().done_msg(static_cast<uint32_t>(s)).dispatch();
	return s + 1;
}

void answer(uint32_t seq, uint16_t flags = 0)
{
	nl_builder b;
	if (flags != 0)
		b.link(RTM_NEWLINK, 1, "lo", IFF_UP, nullptr, -1, static_cast<uint16_t>(NLM_F_MULTI | flags), seq);
	b.done_msg(seq).dispatch();
	netmon_advance(fd);
}

} // namespace

TEST(NetmonSequence, DumpsOneAfterAnotherWaitingForEveryRequestThenResyncs)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	fd = netlink_open_socket(0);
	ASSERT_GE(fd, 0);
	netmon_init(on_link, nullptr, nullptr, nullptr);
	netmon_set_resync_callback(on_resync);

	const int links = next_seq();
	netmon_request_state(fd);
	// One of the daemon's own requests goes out before the link dump ends.
	const int own = netlink_request_dump(fd, RTM_GETLINK);
	ASSERT_EQ(own, links + 1);
	answer(static_cast<uint32_t>(links));
	EXPECT_EQ(netlink_requests_pending(), 1);	// the address dump waits
	nl_builder().error_msg(static_cast<uint32_t>(own), 0, RTM_NEWLINK).dispatch();
	netmon_advance(fd);	// now the address dump: seq own + 1
	EXPECT_EQ(netlink_requests_pending(), 1);
	answer(static_cast<uint32_t>(own + 1));	// then the route dump: own + 2
	EXPECT_EQ(netlink_requests_pending(), 1);
	answer(static_cast<uint32_t>(own + 2));
	EXPECT_EQ(netlink_requests_pending(), 0);
	// Nothing more: later rounds request nothing.
	netmon_advance(fd);
	netmon_advance(fd);
	EXPECT_EQ(netlink_requests_pending(), 0);
	EXPECT_EQ(next_seq(), own + 4);
	EXPECT_TRUE(phases.empty());

	// A notification-time message marked "dump interrupted" (as the kernel
	// marks dumps that raced with changes) asks for a resync.
	int s = own + 4;
	nl_builder().link(RTM_NEWLINK, 1, "lo", IFF_UP, nullptr, -1, NLM_F_MULTI | NLM_F_DUMP_INTR, 0).dispatch();
	netmon_advance(fd);
	EXPECT_EQ(phases, std::vector<int>{NETMON_RESYNC_BEGIN});
	answer(static_cast<uint32_t>(s));
	answer(static_cast<uint32_t>(s + 1));
	// The route dump of this resync is interrupted too: abandoned, redone.
	answer(static_cast<uint32_t>(s + 2), NLM_F_DUMP_INTR);
	EXPECT_EQ(phases, (std::vector<int>{NETMON_RESYNC_BEGIN, NETMON_RESYNC_ABANDON, NETMON_RESYNC_BEGIN}));
	answer(static_cast<uint32_t>(s + 3));
	answer(static_cast<uint32_t>(s + 4));
	answer(static_cast<uint32_t>(s + 5));
	EXPECT_EQ(phases, (std::vector<int>{NETMON_RESYNC_BEGIN, NETMON_RESYNC_ABANDON, NETMON_RESYNC_BEGIN,
					    NETMON_RESYNC_COMMIT}));
	EXPECT_EQ(netlink_requests_pending(), 0);
	netmon_stats stats{};
	netmon_get_stats(&stats);
	EXPECT_EQ(stats.resyncs_started, 2u);
	EXPECT_EQ(stats.resyncs_done, 1u);
	EXPECT_EQ(stats.resyncs_abandoned, 1u);
	EXPECT_EQ(stats.overruns, 0u);
	EXPECT_EQ(next_seq(), s + 7);
	EXPECT_EQ(log_count("re-reading links, addresses and routes", KESTLOG_LEVEL_WARNING), 2) << log_dump();
}

TEST(NetmonSequence, ResyncThatCannotBeSentIsRetriedLater)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	phases.clear();
	// A dump interruption while the socket is unusable: the resync is given
	// up at once (no spinning) and started again on the next datagram.
	nl_builder().link(RTM_NEWLINK, 1, "lo", IFF_UP, nullptr, -1, NLM_F_MULTI | NLM_F_DUMP_INTR, 0).dispatch();
	netmon_advance(-1);
	EXPECT_EQ(phases, (std::vector<int>{NETMON_RESYNC_BEGIN, NETMON_RESYNC_ABANDON}));
	const int s = next_seq();
	netmon_advance(fd);
	EXPECT_EQ(phases.back(), NETMON_RESYNC_BEGIN);
	answer(static_cast<uint32_t>(s));
	answer(static_cast<uint32_t>(s + 1));
	answer(static_cast<uint32_t>(s + 2));
	EXPECT_EQ(phases.back(), NETMON_RESYNC_COMMIT);
	EXPECT_EQ(netlink_requests_pending(), 0);
}
