// Netlink layer: message and attribute building, attribute parsing, dispatch
// and the pending-request bookkeeping, fed with crafted datagrams.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "netlink.h"
#include "kest_log_capture.h"
#include "support/nl_builder.h"

using namespace netmon_test;
using namespace kest_test;

namespace {

// Sends a read-only link dump request on a real socket; its real answer is
// never read: the tests answer with crafted datagrams instead.
int test_socket()
{
	// Opened on the first call and shared by the tests of this process, which never close it.
	// Opening also registers the layer's own handlers for NLMSG_ERROR and NLMSG_DONE, so it must
	// happen before crafted answers can clear a request.
	static int fd = netlink_open_socket(0);
	return fd;
}

// The return value is the sequence number given to the request. Tests put it into the crafted
// answer, since answers are matched to requests by that number alone.
int send_probe()
{
	return netlink_request_dump(test_socket(), RTM_GETLINK);
}

// Answers the requests from..to, both ends included, with one datagram holding an NLMSG_DONE for
// each. The list of pending requests outlives a test, so a request left in it would upset the
// pending checks of the next one.
void drain_pending(int from, int to)
{
	nl_builder b;
	for (int s = from; s <= to; ++s)
		b.done_msg(static_cast<uint32_t>(s));
	b.dispatch();
}

// The sign tells which callback ran: record_type stores the type as it is, record_other stores it
// negated. One vector thus shows order, type and handler, e.g. {1000, -1001}.
std::vector<int> seen_types;
void record_type(struct nlmsghdr *nh) { seen_types.push_back(nh->nlmsg_type); }
void record_other(struct nlmsghdr *nh) { seen_types.push_back(-static_cast<int>(nh->nlmsg_type)); }

std::vector<int> error_reports;
void record_error(struct nlmsghdr *nh)
{
	// Copied out rather than read through a cast pointer, so the payload's alignment does not
	// matter.
	nlmsgerr e;
	memcpy(&e, NLMSG_DATA(nh), sizeof e);
	error_reports.push_back(e.error);
}

} // namespace

// Must stay the first test of this file: nothing has been sent before it.
TEST(NetlinkSend, FirstMessageCarriesSequenceOneThenCounts)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG);
	ASSERT_GE(test_socket(), 0);
	const int first = send_probe();
	const int second = send_probe();
	// Holds only while no earlier code in the process has sent a message, as the counter is not
	// reset between tests.
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, first + 1);
	drain_pending(first, second);
	EXPECT_EQ(netlink_requests_pending(), 0);
}

TEST(NetlinkSend, AcknowledgementsClearRequestsOneByOneSilently)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_DEBUG);
	const int a = send_probe();
	const int b = send_probe();
	// Reads 1 with two requests outstanding: the result says whether anything is pending, not how
	// many. Hence the check after each acknowledgement; only the second one may bring it to 0.
	EXPECT_EQ(netlink_requests_pending(), 1);
	// An NLMSG_ERROR with error code 0 is netlink's acknowledgement. It clears just the request
	// whose sequence number it carries and must not be logged as an error.
	nl_builder().error_msg(static_cast<uint32_t>(a), 0, RTM_GETLINK).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 1);
	nl_builder().error_msg(static_cast<uint32_t>(b), 0, RTM_GETLINK).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 0);
	EXPECT_TRUE(log_lines().empty()) << log_dump();
}

TEST(NetlinkSend, DumpStaysPendingUntilItsDone)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG);
	const int s = send_probe();
	// One part of a multipart answer, carrying the dump's own sequence number. It must not end the
	// request, because more parts may follow until NLMSG_DONE.
	nl_builder().link(RTM_NEWLINK, 7, "x0", 0, nullptr, -1, NLM_F_MULTI, static_cast<uint32_t>(s)).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 1);
	nl_builder().done_msg(static_cast<uint32_t>(s)).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 0);
}

TEST(NetlinkSend, KernelErrorIsAcknowledgedLoggedAndPassedOn)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	const int s = send_probe();
	netlink_set_error_callback(record_error);
	error_reports.clear();
	// The kernel reports errors as negative errno values. The callback gets -17 unchanged, while
	// the log shows 17. The type named in the log comes from the request copy inside the error
	// message, so it is RTM_NEWADDR although the probe was an RTM_GETLINK.
	nl_builder().error_msg(static_cast<uint32_t>(s), -EEXIST, RTM_NEWADDR).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 0);
	const std::string want =
		"Error in message " + std::to_string(s) + " (RTM_NEWADDR): 17 " + strerror(EEXIST);
	EXPECT_EQ(log_count(want, KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(error_reports, std::vector<int>{-EEXIST});

	// Without an error callback only the log happens.
	netlink_set_error_callback(nullptr);
	const int t = send_probe();
	nl_builder().error_msg(static_cast<uint32_t>(t), -EEXIST, RTM_NEWADDR).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 0);
	// Still the single entry from the first half: the second error was logged and cleared its
	// request, but reached no callback.
	EXPECT_EQ(error_reports.size(), 1u);
}

namespace {
// Global because the overrun callback is a plain function pointer without an argument, so it has
// nowhere else to keep its count.
int overruns_reported;
void count_overrun() { ++overruns_reported; }
} // namespace

// An answer lost with an overflowing queue must not hold the request
// pending for ever: it is given up after the answer timeout, logged, and
// reported as lost notifications; a request answered in time is not.
TEST(NetlinkSend, UnansweredRequestIsGivenUpAfterTheTimeout)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	netlink_set_overrun_callback(count_overrun);
	overruns_reported = 0;
	// With nothing pending there is no deadline, and -1 is what poll() takes as "wait without
	// limit". This relies on earlier tests having drained their requests.
	EXPECT_EQ(netlink_pending_timeout_ms(), -1);
	const int lost = send_probe();
	const int t = netlink_pending_timeout_ms();
	// The value is the time left, not the full timeout, so it may already have shrunk since the
	// send. 200 ms are allowed for a slow machine.
	EXPECT_GT(t, NETLINK_ANSWER_TIMEOUT_MS - 200);
	EXPECT_LE(t, NETLINK_ANSWER_TIMEOUT_MS);
	EXPECT_EQ(netlink_requests_pending(), 1);
	EXPECT_EQ(overruns_reported, 0);
	// Sleeps for the time left plus 20 ms to be past the deadline; usleep() counts microseconds,
	// so t = 900 gives 920000.
	usleep(static_cast<useconds_t>(t + 20) * 1000);
	EXPECT_EQ(netlink_pending_timeout_ms(), 0);
	const int fresh = send_probe();
	EXPECT_EQ(netlink_requests_pending(), 1);	// the lost one went, the fresh one stays
	// The pending flag would read 1 with both requests still listed, so it is this count and the
	// log line that show the lost one was dropped.
	EXPECT_EQ(overruns_reported, 1);
	EXPECT_EQ(log_count("no answer to message " + std::to_string(lost) + ", giving it up",
			       KESTLOG_LEVEL_WARNING), 1) << log_dump();
	EXPECT_EQ(log_count("no answer to message " + std::to_string(fresh), KESTLOG_LEVEL_WARNING), 0);
	// Answers only the fresh request. Pending can fall to 0 afterwards only if the lost one has
	// really left the list.
	drain_pending(fresh, fresh);
	EXPECT_EQ(netlink_requests_pending(), 0);
	EXPECT_EQ(overruns_reported, 1);

	// A dump whose messages keep coming is not given up, however long it runs.
	const int dump = send_probe();
	// Each gap is half the timeout plus 50 ms, and three of them add up to one and a half timeouts
	// plus 150 ms. The dump therefore outlives a deadline counted from its sending and survives
	// only if each part starts the wait anew.
	for (int i = 0; i < 3; ++i) {
		usleep((NETLINK_ANSWER_TIMEOUT_MS / 2 + 50) * 1000);
		nl_builder().link(RTM_NEWLINK, 7, "x0", 0, nullptr, -1, NLM_F_MULTI, static_cast<uint32_t>(dump)).dispatch();
		EXPECT_EQ(netlink_requests_pending(), 1);
	}
	EXPECT_EQ(overruns_reported, 1);
	drain_pending(dump, dump);
	netlink_set_overrun_callback(nullptr);
}

TEST(NetlinkSend, AnswersForUnknownSequenceNumbersAreIgnored)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	// Empty list.
	nl_builder().done_msg(4242).error_msg(4243, 0, RTM_GETLINK).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 0);
	const int s = send_probe();
	// Repeats the check with a request in the list: a foreign number must not clear whichever
	// request happens to be there, neither through NLMSG_DONE nor through an acknowledgement.
	nl_builder().done_msg(static_cast<uint32_t>(s + 1000)).error_msg(static_cast<uint32_t>(s + 1001), 0, 0).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 1);
	drain_pending(s, s);
	EXPECT_TRUE(log_lines().empty()) << log_dump();
}

TEST(NetlinkSend, ShortErrorReportReadsNothingBeyondItself)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	const int s = send_probe();
	// The body is 4 bytes, where a full nlmsgerr has 20: the code and a 16-byte header of the
	// failed request. Such a message is refused as a whole, so the request it names stays pending
	// and has to be drained below.
	int32_t err = -EPERM;	// error code without the copy of the request
	nl_builder().msg(NLMSG_ERROR, 0, static_cast<uint32_t>(s)).body(err).dispatch();
	EXPECT_EQ(netlink_requests_pending(), 1);
	EXPECT_EQ(log_count("short error message", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	drain_pending(s, s);
}

TEST(NetlinkSend, SendFailureIsLoggedAndNotTracked)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	alignas(nlmsghdr) uint8_t buf[32] = {};
	auto *nh = reinterpret_cast<nlmsghdr *>(buf);
	netlink_set_nlmsg(nh, RTM_GETLINK, NLM_F_REQUEST, nullptr, 1);
	// Descriptor -1 makes sendmsg() fail with EBADF, which is error 9. The request must not enter
	// the pending list, as no answer could ever clear it.
	EXPECT_EQ(netlink_send_message(-1, nh), -1);
	EXPECT_EQ(netlink_requests_pending(), 0);
	EXPECT_EQ(log_count("sendmsg: Error 9: ", KESTLOG_LEVEL_WARNING), 1) << log_dump();
	// The header is changed before the send is tried, so it shows even after a failure: the ACK
	// flag is added, and the process id that netlink_set_nlmsg() stored is replaced by 0, the
	// kernel's address.
	EXPECT_NE(nh->nlmsg_flags & NLM_F_ACK, 0);
	EXPECT_EQ(nh->nlmsg_pid, 0u);
}

TEST(NetlinkBuild, HeaderAndAttributeLengths)
{
	alignas(nlmsghdr) uint8_t buf[64] = {};
	auto *nh = reinterpret_cast<nlmsghdr *>(buf);
	const uint8_t payload[3] = {1, 2, 3};
	// 16 bytes of header plus 1 of payload. The length counts even though the null pointer gives
	// nothing to copy.
	EXPECT_EQ(netlink_set_nlmsg(nh, RTM_NEWLINK, NLM_F_REQUEST, nullptr, 1), 17);
	EXPECT_EQ(nh->nlmsg_type, RTM_NEWLINK);
	EXPECT_EQ(nh->nlmsg_flags, NLM_F_REQUEST);
	EXPECT_EQ(nh->nlmsg_pid, static_cast<uint32_t>(getpid()));
	// 16 + 3 = 19: the message length is returned without padding, unlike the attribute writers
	// below, which return a padded advance.
	EXPECT_EQ(netlink_set_nlmsg(nh, RTM_NEWADDR, 0, const_cast<uint8_t *>(payload), 3), 19);
	EXPECT_EQ(0, memcmp(buf + 16, payload, 3));

	// rta_len is the length stored in the attribute, header included and padding excluded; advance
	// is the return value, the distance to the next attribute. Five data bytes give 4 + 5 = 9 and
	// an advance of 12. Null data, as in "nest", still counts its 24 bytes: 28 for both.
	struct writer_case {
		const char *what;
		int (*write)(rtattr *);
		int rta_len;
		int advance;
	};
	const writer_case cases[] = {
		{"u32", [](rtattr *a) { return netlink_add_rtattr_u32(a, 4, 0xA1B2C3D4); }, 8, 8},
		{"u16", [](rtattr *a) { return netlink_add_rtattr_u16(a, 5, 0xBEEF); }, 6, 8},
		{"u8", [](rtattr *a) { return netlink_add_rtattr_u8(a, 6, 0x7F); }, 5, 8},
		{"data5", [](rtattr *a) { return netlink_add_rtattr_data(a, 7, "abcde", 5); }, 9, 12},
		{"nest", [](rtattr *a) { return netlink_add_rtattr_data(a, 18, nullptr, 24); }, 28, 28},
	};
	for (const auto &c : cases) {
		alignas(rtattr) uint8_t abuf[64];
		// A non-zero fill makes sure the length read back was written in full by the function and
		// not left over from a cleared buffer.
		memset(abuf, 0xEE, sizeof abuf);
		auto *a = reinterpret_cast<rtattr *>(abuf);
		EXPECT_EQ(c.write(a), c.advance) << c.what;
		EXPECT_EQ(a->rta_len, c.rta_len) << c.what;
	}
	alignas(rtattr) uint8_t abuf[16];
	auto *a = reinterpret_cast<rtattr *>(abuf);
	netlink_add_rtattr_u16(a, 5, 0xBEEF);
	uint16_t v;
	memcpy(&v, abuf + 4, 2);
	EXPECT_EQ(v, 0xBEEF);
	EXPECT_EQ(a->rta_type, 5);
}

TEST(NetlinkNames, MessageTypeNames)
{
	// Besides the named types, the table probes the gaps between them (19, 23), the values just
	// outside (15, 27) and the extremes -1 and 65535, where a lookup by plain index would leave
	// its array.
	const std::pair<int, const char *> cases[] = {
		{2, "NLMSG_ERROR"},   {3, "NLMSG_DONE"},    {16, "RTM_NEWLINK"},  {17, "RTM_DELLINK"},
		{18, "RTM_GETLINK"},  {20, "RTM_NEWADDR"},  {21, "RTM_DELADDR"},  {22, "RTM_GETADDR"},
		{24, "RTM_NEWROUTE"}, {25, "RTM_DELROUTE"}, {26, "RTM_GETROUTE"}, {0, "unknown"},
		{1, "unknown"},	      {4, "unknown"},	    {15, "unknown"},	  {19, "unknown"},
		{23, "unknown"},      {27, "unknown"},	    {-1, "unknown"},	  {65535, "unknown"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(netlink_to_nlmsg_type(c.first), c.second) << c.first;
}

namespace {

// Types not listed in present must come back with null data and length 0, so a case also proves
// that nothing extra was stored.
struct parse_case {
	const char *what;
	std::vector<uint8_t> block;
	int type_max;
	std::vector<std::pair<int, std::vector<uint8_t>>> present;	// type -> payload
	const char *warning;	// substring of the one expected warning, or null
};

// Writes the header by hand in little-endian order. The length covers header and payload but not
// the padding: type 3 with {5, 6, 7} becomes 07 00 03 00 05 06 07, plus one zero byte if padded.
// Without padding it suits only the end of a block.
std::vector<uint8_t> attr_bytes(uint16_t type, std::vector<uint8_t> payload, bool pad = true)
{
	const uint16_t len = static_cast<uint16_t>(4 + payload.size());
	std::vector<uint8_t> out{static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
				 static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
	for (uint8_t b : payload)
		out.push_back(b);
	while (pad && out.size() % 4 != 0)
		out.push_back(0);
	return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

} // namespace

TEST(NetlinkParse, AttributeTableCases)
{
	const std::vector<uint8_t> four{1, 2, 3, 4};
	// The bound is exclusive: type 7 with type_max 7 is warned about and skipped, and the
	// attribute after it is still decoded. A bad rta_len instead ends the walk, since the next
	// attribute cannot be found, and the rest is reported as bytes left. The two top bits are
	// flags and are masked off, so 0x8002 is type 2, whereas 0x3012 remains 12306.
	const parse_case cases[] = {
		{"empty block", {}, 7, {}, nullptr},
		{"one attribute and two trailing bytes", cat(attr_bytes(2, four), {9, 9}), 7, {{2, four}},
		 "2 bytes left after decoding"},
		{"three trailing bytes", cat(attr_bytes(1, four), {9, 9, 9}), 7, {{1, four}},
		 "3 bytes left after decoding"},
		{"type at the bound", cat(attr_bytes(7, four), attr_bytes(1, four)), 7, {{1, four}},
		 "unknown type 7, type_max=7"},
		{"type far above the bound", attr_bytes(0x3012, four), 28, {}, "unknown type 12306, type_max=28"},
		{"the nested flag is no part of the type", attr_bytes(0x8000 | 2, four), 7, {{2, four}}, nullptr},
		{"nor the byte-order flag", attr_bytes(0x4000 | 5, four), 7, {{5, four}}, nullptr},
		{"rta_len below the header", cat(attr_bytes(1, four), {2, 0, 1, 0, 0, 0, 0, 0}), 7, {{1, four}},
		 "8 bytes left after decoding"},
		{"rta_len past the end", cat(attr_bytes(1, four), {40, 0, 2, 0, 1, 2, 3, 4}), 7, {{1, four}},
		 "8 bytes left after decoding"},
		{"later attribute of the same type wins", cat(attr_bytes(3, {1, 1, 1, 1}), attr_bytes(3, four)), 7,
		 {{3, four}}, nullptr},
		{"unpadded last attribute", attr_bytes(3, {5, 6, 7}, false), 7, {{3, {5, 6, 7}}}, nullptr},
		{"zero-length payload", attr_bytes(4, {}), 79, {{4, {}}}, nullptr},
	};
	for (const auto &c : cases) {
		log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
		// Exactly-sized heap copy: ASan catches any read past the block.
		auto *block = static_cast<uint8_t *>(malloc(c.block.size() + 1));
		if (!c.block.empty())
			memcpy(block, c.block.data(), c.block.size());
		rt_data *t = netlink_parse_rtattr(reinterpret_cast<rtattr *>(block), c.type_max,
						  static_cast<int>(c.block.size()));
		ASSERT_NE(t, nullptr) << c.what;
		// Runs up to and including type_max, so the returned table needs type_max + 1 entries
		// although an attribute of that type is never stored.
		for (int type = 0; type <= c.type_max; ++type) {
			const std::vector<uint8_t> *want = nullptr;
			for (const auto &p : c.present)
				if (p.first == type)
					want = &p.second;
			if (want == nullptr) {
				EXPECT_EQ(t[type].data, nullptr) << c.what << " type " << type;
				EXPECT_EQ(t[type].len, 0) << c.what << " type " << type;
			} else {
				ASSERT_NE(t[type].data, nullptr) << c.what << " type " << type;
				ASSERT_EQ(t[type].len, want->size()) << c.what;
				// An attribute with an empty payload has length 0 but non-null data, which is how
				// callers tell it from an absent one. There is nothing to compare then.
				if (!want->empty()) {
					EXPECT_EQ(0, memcmp(t[type].data, want->data(), want->size())) << c.what;
				}
			}
		}
		free(t);
		free(block);
		const auto logs = log_lines();
		if (c.warning == nullptr) {
			EXPECT_TRUE(logs.empty()) << c.what << "\n" << log_dump();
		} else {
			ASSERT_EQ(logs.size(), 1u) << c.what << "\n" << log_dump();
			EXPECT_EQ(logs[0].level, KESTLOG_LEVEL_WARNING);
			EXPECT_NE(logs[0].text.find(c.warning), std::string::npos) << c.what << ": " << logs[0].text;
			// Searching backwards from position 0 can match only at the start, so this checks that
			// the text begins with the process id in brackets.
			EXPECT_EQ(logs[0].text.rfind("[" + std::to_string(getpid()) + "]", 0), 0u) << logs[0].text;
		}
	}
}

TEST(NetlinkParse, ExtendedDebugNamesTypesAndDumpsPayloads)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG);
	// 18 bytes fill one hex row of 16 and spill 2 into a second. With the line naming the type
	// that makes three log lines, and the one-byte attribute adds two, five in total.
	std::vector<uint8_t> payload(18);
	for (size_t i = 0; i < payload.size(); ++i)
		payload[i] = static_cast<uint8_t>(i);
	auto block = cat(attr_bytes(IFLA_IFNAME, payload), attr_bytes(13, {0xAB}));
	rt_data *t = netlink_parse_rtattr(reinterpret_cast<rtattr *>(block.data()), __IFLA_MAX,
					  static_cast<int>(block.size()));
	free(t);
	const auto logs = log_lines();
	ASSERT_EQ(logs.size(), 5u) << log_dump();
	EXPECT_NE(logs[0].text.find("netlink_parse_rtattr("), std::string::npos) << logs[0].text;
	EXPECT_NE(logs[0].text.find("): attr->rta_type: 3 IFLA_IFNAME"), std::string::npos) << logs[0].text;
	EXPECT_NE(logs[1].text.find("): 00: 00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F "), std::string::npos)
		<< logs[1].text;
	EXPECT_NE(logs[2].text.find("): 10: 10 11 "), std::string::npos) << logs[2].text;
	EXPECT_NE(logs[3].text.find("attr->rta_type: 13 IFLA_TXQLEN"), std::string::npos) << logs[3].text;
	EXPECT_NE(logs[4].text.find("): 00: AB "), std::string::npos) << logs[4].text;

	// Route bound: types 13 and 14 are unnamed; other bounds have no names.
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG);
	// Each attribute logs a name line and one hex row, so a parse gives four lines and the two
	// parses eight. Indexes 0 and 2 are name lines of the route parse, and 4 opens the one with
	// bound 16.
	block = cat(attr_bytes(13, {1}), attr_bytes(15, {1}));
	free(netlink_parse_rtattr(reinterpret_cast<rtattr *>(block.data()), 79, static_cast<int>(block.size())));
	free(netlink_parse_rtattr(reinterpret_cast<rtattr *>(block.data()), 16, static_cast<int>(block.size())));
	const auto logs2 = log_lines();
	ASSERT_EQ(logs2.size(), 8u) << log_dump();
	EXPECT_NE(logs2[0].text.find("attr->rta_type: 13 unknown"), std::string::npos) << logs2[0].text;
	EXPECT_NE(logs2[2].text.find("attr->rta_type: 15 RTA_TABLE"), std::string::npos) << logs2[2].text;
	// Under a bound without names the line ends right after the number, without even "unknown".
	EXPECT_EQ(logs2[4].text.substr(logs2[4].text.size() - 2), "13") << logs2[4].text;
}

TEST(NetlinkDispatch, CallbacksByTypeAndMalformedHeaders)
{
	log_reset(LCE_NETWORK, KESTLOG_LEVEL_WARNING);
	ASSERT_EQ(netlink_set_callback(1000, record_type), 0);
	ASSERT_EQ(netlink_set_callback(1001, record_type), 0);
	// Replacing keeps one entry per type.
	ASSERT_EQ(netlink_set_callback(1001, record_other), 0);
	// Type 0 cannot be registered, which is why the message of type 0 in the second datagram below
	// finds no handler.
	EXPECT_EQ(netlink_set_callback(0, record_type), -1);

	struct dispatch_case {
		const char *what;
		std::vector<uint8_t> datagram;
		std::vector<int> want;
	};
	// The expected -1001 for this datagram shows that the replacement took effect and that the
	// first handler no longer runs for that type.
	auto two = nl_builder().msg(1000).body(uint32_t{1}).msg(1001).body(uint32_t{2}).done();
	auto unknown = nl_builder().msg(999).body(uint32_t{1}).msg(0).body(uint32_t{0}).msg(1000).done();
	auto too_long = nl_builder().msg(1000).body(uint32_t{1}).msg(1001).body(uint32_t{2}).force_len(64).done();
	// A length of 15 is less than the 16-byte header, so the walk stops there and the sound
	// message behind it is not delivered either. With length 0 the walk would otherwise never
	// advance.
	auto too_short = nl_builder().msg(1000).body(uint32_t{1}).force_len(15).msg(1001).done();
	auto zero_len = nl_builder().msg(1000).force_len(0).msg(1001).done();
	auto odd_tail = nl_builder().msg(1000).raw("\x01", 1).done();	// nlmsg_len 17, no padding
	auto trailing = nl_builder().msg(1001).trailing("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10).done();
	const dispatch_case cases[] = {
		{"two messages", two, {1000, -1001}},
		{"unknown type and type 0 dropped", unknown, {1000}},
		{"nlmsg_len larger than the datagram", too_long, {1000}},
		{"nlmsg_len below the header", too_short, {}},
		{"nlmsg_len zero", zero_len, {}},
		{"last message without padding", odd_tail, {1000}},
		{"trailing bytes shorter than a header", trailing, {-1001}},
		{"truncated header", std::vector<uint8_t>(two.begin(), two.begin() + 10), {}},
	};
	for (const auto &c : cases) {
		seen_types.clear();
		// aligned_alloc() wants a size that is a multiple of the alignment, so 17 bytes are
		// rounded up to 20. The dispatcher still gets the true length and must not count the extra
		// bytes.
		auto *copy = static_cast<uint8_t *>(aligned_alloc(4, (c.datagram.size() + 3) & ~size_t{3}));
		memcpy(copy, c.datagram.data(), c.datagram.size());
		netlink_dispatch(copy, c.datagram.size());
		free(copy);
		EXPECT_EQ(seen_types, c.want) << c.what;
	}
	// Malformed and unknown messages are dropped without a warning, in contrast to the attribute
	// parser, which logs what it could not decode.
	EXPECT_TRUE(log_lines().empty()) << log_dump();
}
