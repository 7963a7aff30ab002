// An NTP server on loopback for tests: answers (or lies, or keeps quiet) on
// its own thread, counting and keeping the requests it saw.
#ifndef KEST_TEST_FAKE_NTP_SERVER_H
#define KEST_TEST_FAKE_NTP_SERVER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kest_test {

enum class ntp_behaviour {
	honest,
	silent,			// receives and never answers
	short_answer,		// 47 bytes of an otherwise right answer
	zero_receive,		// receive timestamp all zero
	zero_transmit,		// transmit timestamp all zero
	wrong_originate,	// originate of some earlier request
	forged_then_honest,	// a replayed answer claiming +1 day, then the right one
	empty,			// an empty datagram
};

class fake_ntp_server {
public:
	// bind_address "127.0.0.1", "::1", ...; port 0 picks a free one.
	fake_ntp_server(const char *bind_address, uint16_t port, ntp_behaviour behaviour, int64_t offset_seconds = 0);
	~fake_ntp_server();
	fake_ntp_server(const fake_ntp_server &) = delete;
	fake_ntp_server &operator=(const fake_ntp_server &) = delete;

	uint16_t port() const { return port_; }
	int requests() const { return requests_.load(); }
	std::vector<std::array<uint8_t, 48>> received();

private:
	void run();
	void answer(const uint8_t *request, const void *peer, unsigned peer_len);

	int fd_ = -1;
	int stop_[2] = {-1, -1};
	uint16_t port_ = 0;
	ntp_behaviour behaviour_;
	int64_t offset_;
	std::atomic<int> requests_{0};
	std::mutex mu_;
	std::vector<std::array<uint8_t, 48>> received_;
	std::thread thread_;
};

} // namespace kest_test

#endif
