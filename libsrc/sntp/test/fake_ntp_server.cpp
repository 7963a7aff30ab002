/*
 * Plays an NTP server over UDP: a thread of its own takes 48-byte requests and answers them
 * truthfully or with one chosen defect. The constructor readies the socket, port number and stop
 * pipe before it starts the thread, so run() needs no lock to read them. run() stores each request
 * under the mutex, counts it and passes it to answer(), which builds the reply from the system
 * clock plus a fixed offset. A failed setup call aborts the process.
 */
#include "fake_ntp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kest_test {

namespace {

void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

void die(const char *what)
{
	perror(what);
	std::abort();
}

} // namespace

fake_ntp_server::fake_ntp_server(const char *bind_address, uint16_t port, ntp_behaviour behaviour,
				 int64_t offset_seconds)
	: behaviour_(behaviour), offset_(offset_seconds)
{
	sockaddr_storage ss{};
	socklen_t len;
	if (std::strchr(bind_address, ':')) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(port);
		if (inet_pton(AF_INET6, bind_address, &a->sin6_addr) != 1)
			die("inet_pton");
		len = sizeof(*a);
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_port = htons(port);
		if (inet_pton(AF_INET, bind_address, &a->sin_addr) != 1)
			die("inet_pton");
		len = sizeof(*a);
	}
	fd_ = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0)
		die("fake ntp server bind");
	// With port 0 the kernel picks the port during bind(), so the real number has to be read back
	// here.
	if (getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
		die("getsockname");
	port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
					       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	if (pipe2(stop_, O_CLOEXEC) != 0)
		die("pipe2");
	thread_ = std::thread([this] { run(); });
}

fake_ntp_server::~fake_ntp_server()
{
	// poll() in run() has no timeout, so only this byte wakes an idle thread. The join must come
	// before the closes, or run() could poll a closed descriptor.
	if (write(stop_[1], "x", 1) != 1)
		die("stop");
	thread_.join();
	close(fd_);
	close(stop_[0]);
	close(stop_[1]);
}

std::vector<std::array<uint8_t, 48>> fake_ntp_server::received()
{
	std::lock_guard<std::mutex> lock(mu_);
	return received_;
}

void fake_ntp_server::run()
{
	for (;;) {
		pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
		if (poll(p, 2, -1) < 0)
			continue;
		if (p[1].revents)
			return;
		// Larger than a request, so an overlong datagram shows its length: 60 bytes give n = 60
		// and are dropped, not cut to 48 and accepted.
		uint8_t buf[128];
		sockaddr_storage peer{};
		socklen_t peer_len = sizeof(peer);
		ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&peer), &peer_len);
		if (n != 48)
			continue;
		{
			std::lock_guard<std::mutex> lock(mu_);
			std::array<uint8_t, 48> req;
			std::memcpy(req.data(), buf, 48);
			received_.push_back(req);
		}
		++requests_;
		answer(buf, &peer, peer_len);
	}
}

void fake_ntp_server::answer(const uint8_t *request, const void *peer, unsigned peer_len)
{
	auto send = [&](const uint8_t *data, std::size_t len) {
		sendto(fd_, data, len, 0, static_cast<const sockaddr *>(peer), peer_len);
	};
	timeval now{};
	gettimeofday(&now, nullptr);
	auto packet = [&](int64_t extra_seconds, const uint8_t *originate) {
		std::array<uint8_t, 48> a{};
		a[0] = 0x1C;	// version 3, mode 4 (server)
		a[1] = 2;	// stratum
		// The sum wraps modulo 2^32 as NTP seconds do: Unix second 2085978496 becomes 0.
		const uint32_t secs = static_cast<uint32_t>(now.tv_sec + offset_ + extra_seconds) + 2208988800u;
		std::memcpy(&a[24], originate, 8);
		put32(&a[32], secs);
		// A fraction of one half: the claimed time is the current whole second plus 0.5 s.
		put32(&a[36], 0x80000000u);
		put32(&a[40], secs);
		put32(&a[44], 0x80000000u);
		return a;
	};
	static const uint8_t stale_originate[8] = {0xE0, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
	std::array<uint8_t, 48> a = packet(0, request + 40);
	switch (behaviour_) {
	case ntp_behaviour::honest: send(a.data(), 48); break;
	case ntp_behaviour::silent: break;
	case ntp_behaviour::short_answer: send(a.data(), 47); break;
	case ntp_behaviour::zero_receive: std::memset(&a[32], 0, 8); send(a.data(), 48); break;
	case ntp_behaviour::zero_transmit: std::memset(&a[40], 0, 8); send(a.data(), 48); break;
	case ntp_behaviour::wrong_originate: {
		// The originate of another request: same seconds, other fraction.
		a[31] ^= 0x01;
		send(a.data(), 48);
		break;
	}
	case ntp_behaviour::forged_then_honest: {
		// Sent first, so a client that gives up after one bad datagram misses the right answer
		// behind it.
		std::array<uint8_t, 48> forged = packet(86400, stale_originate);
		send(forged.data(), 48);
		send(a.data(), 48);
		break;
	}
	case ntp_behaviour::empty: send(a.data(), 0); break;
	}
}

} // namespace kest_test
