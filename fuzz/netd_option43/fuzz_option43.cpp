// Option 43 text from the DHCP client is outside input: the decoder must
// never read or write out of bounds, whatever the escapes and lengths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dhcpc_callback.h"

namespace {

void check(void *ctx, int code, const uint8_t *value, int length)
{
	auto *sum = static_cast<unsigned *>(ctx);
	*sum += static_cast<unsigned>(code);
	for (int i = 0; i < length; ++i)
		*sum += value[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);	// stops at the first NUL
	std::vector<uint8_t> out(text.size() + 1);
	const size_t n = dhcpc_unescape_option43(text.c_str(), out.data(), out.size());
	if (n > out.size())
		__builtin_trap();
	unsigned sum = 0;
	dhcpc_read_suboptions(out.data(), n, check, &sum);
	dhcpc_read_suboptions(data, size, check, &sum);
	return 0;
}
