// The SNTP exchange: its arithmetic on hand-made packets, and the failures
// that need no server (resolver, refused send). The exchanges with fake
// servers are in test_sntp_exchange_host.cpp.

#include "sntp.h"
#include "sntp_internal.h"

#include "kest_log_capture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

using kest_sntp::kPacketSize;

namespace {

void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

// An answer with the given seconds fields (originate, receive, transmit).
std::array<uint8_t, 48> answer(uint32_t t1, uint32_t t2, uint32_t t3)
{
	// Bytes not set below stay zero. Both fractions are set to their maximum, so a calculation
	// that used them would be off by almost a second.
	std::array<uint8_t, 48> a{};
	a[0] = 0x1C;
	put32(&a[24], t1);
	put32(&a[32], t2);
	put32(&a[36], 0xFFFFFFFF);	// fractions never count
	put32(&a[40], t3);
	put32(&a[44], 0xFFFFFFFF);
	return a;
}

// Seconds from 1900, where NTP starts counting, to 1970, where Unix time does.
constexpr uint32_t kEpoch = 2208988800u;

kest_sntp::options fast(uint16_t port)
{
	kest_sntp::options o = kest_sntp::default_options();
	o.port = port;
	o.reply_timeout_ms = 200;
	o.again_wait_ms = 200;
	return o;
}

class Sntp : public ::testing::Test {
protected:
	void SetUp() override { kest_test::log_reset(); }
};

} // namespace

TEST(SntpArithmetic, RequestCarriesTheLocalTimeAsTransmitTimestamp)
{
	uint8_t p[kPacketSize];
	// Filled with a non-zero pattern first, so a byte that build_request() leaves unwritten shows
	// up in the comparison.
	std::memset(p, 0xEE, sizeof(p));
	kest_sntp::build_request(p, 1700000000250ull);
	uint8_t want[kPacketSize] = {0x1B};
	// 1700000000 + 2208988800 = 3908988800, which is 0xE8FE6F80; 250 ms is a quarter of 2^32,
	// 0x40000000.
	const uint8_t ts[8] = {0xE8, 0xFE, 0x6F, 0x80, 0x40, 0x00, 0x00, 0x00};	// +2208988800 s, 0.25 s
	std::memcpy(want + 40, ts, 8);
	EXPECT_EQ(std::memcmp(p, want, sizeof(p)), 0);

	// 1970 (a phone just after boot) and 999 ms.
	kest_sntp::build_request(p, 5999);
	// The 999 ms are in the packet but not in the result, because read_timestamp() returns whole
	// seconds only.
	EXPECT_EQ(kest_sntp::read_timestamp(p, 40), 5000u);
	// 999 * 2^32 / 1000 rounded down is 4290672328. The cast gives it the same int type as the
	// shifted bytes.
	EXPECT_EQ(p[44] << 24 | p[45] << 16 | p[46] << 8 | p[47], static_cast<int>(999ull * (1ull << 32) / 1000));
}

TEST(SntpArithmetic, TimestampsAreUnixMillisecondsModulo2To32Seconds)
{
	// Seconds below kEpoch are taken as lying after the 2036 wrap: 16 becomes 16 + 2^32 -
	// 2208988800 = 2085978512. At 0xFFFFFFFF the result is still 2085978495, so time runs on
	// without a jump.
	const struct {
		uint32_t ntp;
		uint64_t ms;
	} cases[] = {
		{kEpoch, 0},
		{kEpoch + 1, 1000},
		{0xFFFFFFFFu, 2085978495000ull},	// last second of NTP era 0 (2036-02-07)
		{0, 2085978496000ull},			// first of era 1
		{16, 2085978512000ull},
	};
	for (const auto &c : cases) {
		auto a = answer(c.ntp, 0, 0);
		EXPECT_EQ(kest_sntp::read_timestamp(a.data(), 24), c.ms) << c.ntp;
	}
}

TEST(SntpArithmetic, OffsetAndCorrectedTime)
{
	// The offset is ((t2 - t1) + (t3 - arrival)) / 2 in milliseconds, with t1 taken from the
	// answer in whole seconds, and the corrected time is send_ms plus that offset. First case:
	// (3600000 + 3599480) / 2 = 3599740, and 1000000000500 + 3599740 = 1000003600240, that is
	// 240000 us. Because t1 loses its milliseconds, equal clocks need not give 0: the last case
	// has (0 - 999) / 2 = -499.
	const struct {
		const char *what;
		uint32_t t1, t2, t3;	// seconds fields of the answer
		uint64_t send_ms, arrival_ms;
		int64_t offset_ms;
		long sec, usec;
	} cases[] = {
		{"server an hour ahead", kEpoch + 1000000000u, kEpoch + 1000003600u, kEpoch + 1000003600u,
		 1000000000500ull, 1000000000520ull, 3599740, 1000003600L, 240000},
		// -172800001 / 2: toward zero gives -86400000, flooring would give one less
		{"a day behind, odd sum truncated toward zero", kEpoch + 1000000000u, kEpoch + 999913600u,
		 kEpoch + 999913600u, 1000000000000ull, 1000000000001ull, -86400000, 999913600L, 0},
		// the phone still in 1970, the server past the 2036 wrap
		{"across the era wrap", kEpoch + 5u, 16, 16, 5000, 5000, 2085978507000ll, 2085978512L, 0},
		{"no difference", kEpoch + 1500000000u, kEpoch + 1500000000u, kEpoch + 1500000000u,
		 1500000000999ull, 1500000000999ull, -499, 1500000000L, 500000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto a = answer(c.t1, c.t2, c.t3);
		timeval tv{};
		EXPECT_EQ(kest_sntp::corrected_time(a.data(), c.send_ms, c.arrival_ms, &tv), c.offset_ms);
		EXPECT_EQ(static_cast<long>(tv.tv_sec), c.sec);
		EXPECT_EQ(static_cast<long>(tv.tv_usec), c.usec);
	}
}

TEST(SntpArithmetic, AnswersThatCannotBeOurs)
{
	uint8_t req[kPacketSize];
	kest_sntp::build_request(req, 1700000000250ull);
	auto good = answer(0, kEpoch + 1700000001u, kEpoch + 1700000001u);
	// A valid answer returns the request's transmit timestamp, bytes 40 to 47, as its originate in
	// bytes 24 to 31.
	std::memcpy(&good[24], req + 40, 8);
	using kest_sntp::answer_fault;
	EXPECT_EQ(kest_sntp::check_answer(good.data(), 48, req), answer_fault::none);
	EXPECT_EQ(kest_sntp::check_answer(good.data(), 47, req), answer_fault::too_short);

	auto a = good;
	// Only the seconds are cleared and the fraction stays at its maximum, so zero seconds alone
	// are enough to reject an answer.
	std::memset(&a[32], 0, 4);
	EXPECT_EQ(kest_sntp::check_answer(a.data(), 48, req), answer_fault::zero_timestamp);
	a = good;
	std::memset(&a[40], 0, 4);
	EXPECT_EQ(kest_sntp::check_answer(a.data(), 48, req), answer_fault::zero_timestamp);
	a = good;
	a[31] ^= 1;	// same second, another request's fraction
	EXPECT_EQ(kest_sntp::check_answer(a.data(), 48, req), answer_fault::not_our_request);
}

TEST_F(Sntp, SendFailureEndsAtOnce)
{
	// Broadcast without SO_BROADCAST: refused locally, nothing leaves.
	timeval tv{};
	EXPECT_EQ(kest_sntp::get_time("255.255.255.255", &tv, fast(123)), -1);
	EXPECT_TRUE(kest_test::log_has("sntp_get_time: get sntp time, try 1/3"));
	// A refused send is final: no reply can come, so the remaining tries are not used.
	EXPECT_FALSE(kest_test::log_has("sntp_get_time: get sntp time, try 2/3"));
	EXPECT_TRUE(kest_test::log_has(std::string("sendto: ") + std::strerror(EACCES) + " (13)"));
}

namespace {

std::atomic<int> resolver_calls{0};
std::atomic<int> again_answers{0};	// EAI_AGAIN this many times, then resolve for real

// Fails as often as again_answers says, then passes the call on to the system's resolver.
int flaky_resolver(const char *host, const addrinfo *hints, addrinfo **result)
{
	++resolver_calls;
	if (again_answers > 0) {
		--again_answers;
		return EAI_AGAIN;
	}
	return getaddrinfo(host, nullptr, hints, result);
}

int unknown_resolver(const char *, const addrinfo *, addrinfo **)
{
	++resolver_calls;
	return EAI_NONAME;
}

// A result of a family the exchange cannot use.
int odd_family_resolver(const char *, const addrinfo *, addrinfo **result)
{
	++resolver_calls;
	// The addrinfo and its address share one block, so a single free() releases both. Such a
	// result must not go to freeaddrinfo(), which is why the test also sets free_result.
	auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
	ai->ai_family = AF_UNIX;
	ai->ai_socktype = SOCK_DGRAM;
	ai->ai_addr = reinterpret_cast<sockaddr *>(ai + 1);
	ai->ai_addr->sa_family = AF_UNIX;
	ai->ai_addrlen = sizeof(sockaddr_storage);
	*result = ai;
	return 0;
}

void free_odd(addrinfo *ai)
{
	std::free(ai);
}

} // namespace

TEST_F(Sntp, ResolverFailures)
{
	timeval tv{};
	kest_sntp::options o = fast(123);

	o.resolve = unknown_resolver;
	resolver_calls = 0;
	EXPECT_EQ(kest_sntp::get_time("ntp.example", &tv, o), -1);
	// An unknown name is a permanent failure, so the resolver is asked once and not three times.
	EXPECT_EQ(resolver_calls, 1);
	EXPECT_TRUE(kest_test::log_has(std::string("Error resolving ntp.example: ") + std::to_string(EAI_NONAME) + " " +
				       gai_strerror(EAI_NONAME)));

	// Temporary failures wait between tries, but not after the last one.
	o.resolve = flaky_resolver;
	resolver_calls = 0;
	// As many failures as there are tries, so the real lookup is never reached.
	again_answers = 3;
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(kest_sntp::get_time("127.0.0.1", &tv, o), -1);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(resolver_calls, 3);
	// Three tries have two waits between them, 400 ms in all. A third wait after the last try
	// would bring it to 600 ms.
	EXPECT_GE(took, std::chrono::milliseconds(2 * 200));
	EXPECT_LT(took, std::chrono::milliseconds(3 * 200));

	// The retries above logged "try 2/3", which would make the last check of this test fail.
	kest_test::log_clear();
	o.resolve = odd_family_resolver;
	o.free_result = free_odd;
	EXPECT_EQ(kest_sntp::get_time("sock", &tv, o), -1);
	EXPECT_TRUE(kest_test::log_has("hostname sock resolved to (unsupported address family)"));
	EXPECT_FALSE(kest_test::log_has("sntp_get_time: get sntp time, try 2/3"));
}

TEST_F(Sntp, PublicCallChecksItsArguments)
{
	timeval tv{};
	// Either null pointer is turned down with -1 before any exchange starts.
	EXPECT_EQ(sntp_get_time(nullptr, &tv), -1);
	EXPECT_EQ(sntp_get_time("127.0.0.1", nullptr), -1);
	const auto o = kest_sntp::default_options();
	EXPECT_EQ(o.port, 123);
	EXPECT_EQ(o.tries, 3);
	EXPECT_EQ(o.reply_timeout_ms, 5000);
	EXPECT_EQ(o.again_wait_ms, 5000);
}

