// Input layout: byte 0 selects the decoder; for answers the next 48 bytes
// are our request (only its transmit timestamp matters), then the datagram.
#include "sntp_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t mode = data[0];
	++data;
	--size;
	if (mode & 1) {
		// One line, as the reader hands it over: up to and with its newline.
		std::string line(reinterpret_cast<const char *>(data), size);
		const std::size_t nl = line.find('\n');
		if (nl != std::string::npos)
			line.resize(nl + 1);
		bool oom = false;
		char *list = kest_sntp::ntp_list_of(line.c_str(), &oom);
		if (list) {
			const std::size_t len = std::strlen(list);
			if (len && list[len - 1] == '\n')
				std::abort();
			std::free(list);
		}
		return 0;
	}
	if (size < kest_sntp::kPacketSize)
		return 0;
	uint8_t request[kest_sntp::kPacketSize];
	std::memcpy(request, data, sizeof(request));
	data += sizeof(request);
	size -= sizeof(request);
	if (kest_sntp::check_answer(data, size, request) != kest_sntp::answer_fault::none)
		return 0;
	// Any accepted answer, at any local time, gives a time without UB and
	// with microseconds in range.
	const uint64_t send_ms = (uint64_t(request[0]) << 40) | (uint64_t(request[1]) << 32) | request[2];
	timeval tv{};
	kest_sntp::corrected_time(data, send_ms, send_ms + request[3], &tv);
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		std::abort();
	return 0;
}
