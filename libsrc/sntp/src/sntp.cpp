// Minimal SNTP exchange: one request, one answer, offset from whole seconds.

#include "sntp.h"
#include "sntp_internal.h"

#include "kestlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#define SNTP_LOG(level, ...) KESTLOG_GUARDED(LCE_UHR, (level), 0, __VA_ARGS__)

namespace kest_sntp {

namespace {

constexpr uint8_t kClientHeader = 0x1B;	// leap 0, version 3, mode 3 (client)
constexpr std::size_t kOriginate = 24;
constexpr std::size_t kReceive = 32;
constexpr std::size_t kTransmit = 40;
constexpr std::size_t kErrorTextSize = 80;

// Error texts come from the reentrant strerror; both of its C library
// flavours are handled so the code does not depend on feature macros.
struct error_text {
	char buf[kErrorTextSize];
	const char *text;
	explicit error_text(int err) : buf{}, text(pick(strerror_r(err, buf, sizeof(buf)), buf)) {}
	static const char *pick(int ret, const char *b) { return ret == 0 && b[0] ? b : nullptr; }
	static const char *pick(const char *ret, const char *) { return ret && ret[0] ? ret : nullptr; }
	const char *str() const { return text ? text : "<unable to get error message>"; }
};

class unique_fd {
public:
	explicit unique_fd(int fd) : fd_(fd) {}
	~unique_fd() { reset(); }
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	int get() const { return fd_; }
	void reset()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_;
};

uint64_t now_ms(const options &opt, timeval *tv_out = nullptr)
{
	timeval tv{};
	if (opt.wall_clock)
		opt.wall_clock(&tv, nullptr);
	else
		gettimeofday(&tv, nullptr);
	if (tv_out)
		*tv_out = tv;
	return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

int64_t monotonic_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The exchange always uses an IPv6 socket, so an IPv4 server is addressed
// through its IPv4-mapped form (::ffff:a.b.c.d).
bool server_address(const addrinfo *ai, uint16_t port, sockaddr_in6 *out)
{
	std::memset(out, 0, sizeof(*out));
	out->sin6_family = AF_INET6;
	out->sin6_port = htons(port);
	if (ai->ai_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
		out->sin6_addr = in6->sin6_addr;
		out->sin6_scope_id = in6->sin6_scope_id;
		return true;
	}
	if (ai->ai_family == AF_INET) {
		const auto *in4 = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
		out->sin6_addr.s6_addr[10] = 0xFF;
		out->sin6_addr.s6_addr[11] = 0xFF;
		std::memcpy(&out->sin6_addr.s6_addr[12], &in4->sin_addr, 4);
		return true;
	}
	return false;
}

void log_result(const char *hostname, const addrinfo *ai)
{
	if (!kestlog_level_is_active(&kestlog_level_mem, LCE_UHR, KESTLOG_LEVEL_EDEBUG))
		return;
	char text[INET6_ADDRSTRLEN] = "";
	const char *shown = "(unsupported address family)";
	if (ai->ai_family == AF_INET &&
	    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof(text)))
		shown = text;
	else if (ai->ai_family == AF_INET6 &&
		 inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr, text, sizeof(text)))
		shown = text;
	kestlog_message(LCE_UHR, KESTLOG_LEVEL_EDEBUG, 0, "hostname %s resolved to %s", hostname, shown);
}

int system_resolve(const char *host, const addrinfo *hints, addrinfo **result)
{
	return getaddrinfo(host, nullptr, hints, result);
}

void system_free(addrinfo *result)
{
	freeaddrinfo(result);
}

enum class exchange { answered, no_answer, failed };

// One request and the wait for its answer. Datagrams that cannot be the
// answer (a stray or forged packet, a replay) are logged and skipped while
// the wait goes on, so one bad packet cannot make the phone take a wrong
// time or give up on a good server.
exchange ask(const sockaddr_in6 &server, const options &opt, timeval *tv)
{
	unique_fd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (sock.get() < 0) {
		int err = errno;
		SNTP_LOG(KESTLOG_LEVEL_ERROR, "socket: %s (%d)", error_text(err).str(), err);
		return exchange::failed;
	}
	// Mapped IPv4 addresses need a dual-stack socket whatever the system's
	// bindv6only default is.
	int v6only = 0;
	setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));

	uint8_t request[kPacketSize];
	timeval send_tv{};
	const uint64_t send_ms = now_ms(opt, &send_tv);
	// Several workers may run at once and each sets the clock. If another
	// one steps it while this request is out, a second wall-clock reading
	// would put half of that step into our offset (a phone at 1970 would
	// land near 1998). The arrival time is therefore the sending time plus
	// the round trip measured on the monotonic clock.
	const int64_t send_mono = monotonic_ms();
	build_request(request, send_ms);
	if (sendto(sock.get(), request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&server),
		   sizeof(server)) < 0) {
		int err = errno;
		SNTP_LOG(KESTLOG_LEVEL_ERROR, "sendto: %s (%d)", error_text(err).str(), err);
		return exchange::failed;
	}

	const int64_t deadline = monotonic_ms() + opt.reply_timeout_ms;
	for (;;) {
		const int64_t left = deadline - monotonic_ms();
		pollfd pfd{sock.get(), POLLIN, 0};
		int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			int err = errno;
			SNTP_LOG(KESTLOG_LEVEL_ERROR, "poll: %s (%d)", error_text(err).str(), err);
			return exchange::failed;
		}
		if (ready == 0) {
			SNTP_LOG(KESTLOG_LEVEL_DEBUG, "timeout");
			return exchange::no_answer;
		}
		uint8_t answer[kPacketSize];
		// MSG_TRUNC reports the datagram's real length, so a longer answer
		// (extension fields) is still recognised as complete.
		ssize_t len = recv(sock.get(), answer, sizeof(answer), MSG_TRUNC);
		const uint64_t arrival_ms = send_ms + static_cast<uint64_t>(monotonic_ms() - send_mono);
		if (len < 0) {
			int err = errno;
			SNTP_LOG(KESTLOG_LEVEL_ERROR, "recv: %s (%d)", error_text(err).str(), err);
			return exchange::failed;
		}
		if (len == 0) {
			SNTP_LOG(KESTLOG_LEVEL_DEBUG, "timeout");
			return exchange::no_answer;
		}
		const answer_fault fault = check_answer(answer, static_cast<std::size_t>(len), request);
		if (fault != answer_fault::none) {
			SNTP_LOG(KESTLOG_LEVEL_WARNING, "%s: ignoring answer of %zd bytes: %s", "sntp_get_time", len,
				 answer_fault_text(fault));
			continue;
		}
		sock.reset();
		const int64_t offset = corrected_time(answer, send_ms, arrival_ms, tv);
		SNTP_LOG(KESTLOG_LEVEL_DEBUG, "Offset: %lli seconds", static_cast<long long>(offset / 1000));
		SNTP_LOG(KESTLOG_LEVEL_DEBUG, "Our time: %lu.%06lu, server time: %lu.%06lu",
			 static_cast<unsigned long>(send_tv.tv_sec), static_cast<unsigned long>(send_tv.tv_usec),
			 static_cast<unsigned long>(tv->tv_sec), static_cast<unsigned long>(tv->tv_usec));
		return exchange::answered;
	}
}

} // namespace

options default_options()
{
	return {123, 3, 5000, 5000, system_resolve, system_free, nullptr};
}

void build_request(uint8_t packet[kPacketSize], uint64_t ms)
{
	std::memset(packet, 0, kPacketSize);
	packet[0] = kClientHeader;
	const uint64_t seconds = ms / 1000u;
	const uint64_t fraction = ((ms % 1000u) << 32) / 1000u;
	put32(packet + kTransmit, static_cast<uint32_t>(seconds) + kNtpToUnix);
	put32(packet + kTransmit + 4, static_cast<uint32_t>(fraction));
}

uint64_t read_timestamp(const uint8_t *buffer, std::size_t offset)
{
	// Modulo 2^32 on purpose: past the NTP era wrap in 2036 the seconds
	// field starts again at 0 and this still gives the right Unix time.
	const uint32_t unix_seconds = get32(buffer + offset) - kNtpToUnix;
	return static_cast<uint64_t>(unix_seconds) * 1000u;
}

const char *answer_fault_text(answer_fault fault)
{
	switch (fault) {
	case answer_fault::none: return "ok";
	case answer_fault::too_short: return "too short";
	case answer_fault::zero_timestamp: return "no server timestamps";
	case answer_fault::not_our_request: return "not an answer to our request";
	}
	return "?";
}

answer_fault check_answer(const uint8_t *answer, std::size_t len, const uint8_t request[kPacketSize])
{
	if (len < kPacketSize)
		return answer_fault::too_short;
	// A server that has not synchronised (or a forger that does not care)
	// sends zeros; taking them would set the clock to 1900 plus the wrap.
	if (get32(answer + kReceive) == 0 || get32(answer + kTransmit) == 0)
		return answer_fault::zero_timestamp;
	// The server echoes our transmit timestamp, fraction included: anything
	// else answers some other request, or is a replay.
	if (std::memcmp(answer + kOriginate, request + kTransmit, 8) != 0)
		return answer_fault::not_our_request;
	return answer_fault::none;
}

int64_t corrected_time(const uint8_t answer[kPacketSize], uint64_t send_ms, uint64_t arrival_ms, timeval *tv)
{
	const uint64_t t1 = read_timestamp(answer, kOriginate);
	const uint64_t t2 = read_timestamp(answer, kReceive);
	const uint64_t t3 = read_timestamp(answer, kTransmit);
	const uint64_t t4 = arrival_ms;
	// Differences as signed values; C++ division truncates toward zero.
	const int64_t offset = (static_cast<int64_t>(t2 - t1) + static_cast<int64_t>(t3 - t4)) / 2;
	const uint64_t corrected = send_ms + static_cast<uint64_t>(offset);
	tv->tv_sec = static_cast<time_t>(corrected / 1000u);
	tv->tv_usec = static_cast<suseconds_t>((corrected % 1000u) * 1000u);
	return offset;
}

int get_time(const char *hostname, timeval *tv, const options &opt)
{
	for (int attempt = 1; attempt <= opt.tries; ++attempt) {
		SNTP_LOG(KESTLOG_LEVEL_DEBUG, "%s: get sntp time, try %d/%d", "sntp_get_time", attempt, opt.tries);

		addrinfo hints{};
		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_DGRAM;
		addrinfo *result = nullptr;
		int gai = opt.resolve(hostname, &hints, &result);
		if (gai != 0) {
			SNTP_LOG(KESTLOG_LEVEL_WARNING, "Error resolving %s: %d %s", hostname, gai, gai_strerror(gai));
			if (gai != EAI_AGAIN)
				return -1;
			// The network (or its name server) is not there yet.
			if (attempt < opt.tries)
				usleep(static_cast<useconds_t>(opt.again_wait_ms) * 1000u);
			continue;
		}

		sockaddr_in6 server{};
		bool found = false;
		for (const addrinfo *ai = result; ai; ai = ai->ai_next) {
			log_result(hostname, ai);
			if (!found)
				found = server_address(ai, opt.port, &server);
		}
		opt.free_result(result);
		if (!found)
			return -1;

		switch (ask(server, opt, tv)) {
		case exchange::answered: return 0;
		case exchange::failed: return -1;
		case exchange::no_answer: break;
		}
	}
	return -1;
}

} // namespace kest_sntp

extern "C" int sntp_get_time(const char *hostname, struct timeval *tv)
{
	if (!hostname || !tv)
		return -1;
	return kest_sntp::get_time(hostname, tv, kest_sntp::default_options());
}
