// MAC address conversion and search into buffers of every small size.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kest_stringutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_logging();
	FuzzInput in(data, size);
	int len = in.byte() % 40;
	std::string text = in.rest();
	const char *s = text.c_str();

	// At least one byte is allocated, so a len of 0 still passes a valid pointer.
	auto *dest = static_cast<char *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
	if (len > 0)
		dest[0] = 'X';
	int rc = kest_string_to_mac(dest, s, len);
	size_t n = strlen(s);
	// With no room or over 17 characters the call must return -1, and a marker set above must
	// survive.
	if (len < 1 || n > 17) {
		if (rc != -1 || (len > 0 && dest[0] != 'X'))
			abort();
	} else {
		if (strlen(dest) >= static_cast<size_t>(len))
			abort();
		// Acceptance hangs on the text length alone: 12 characters with len 5 must still return 0,
		// with at most 4 characters stored.
		if ((n == 12 || n == 17) != (rc == 0))
			abort();
	}

	rc = kest_find_mac_in_string(dest, s, len);
	if (rc == 0 && strlen(dest) >= static_cast<size_t>(len))
		abort();
	if (rc == 0) {
		// What was found is in the text, as found.
		if (strstr(s, dest) == nullptr)
			abort();
	}
	free(dest);

	uint8_t bytes[64];
	// rest() consumed nothing, so these are the text's bytes again, now including embedded zeros.
	size_t count = in.n < sizeof(bytes) ? in.n : sizeof(bytes);
	memcpy(bytes, in.p, count);
	auto *hex = static_cast<char *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
	kest_byteArrayToHexString(hex, len, bytes, static_cast<int>(count));
	if (len > 0 && strlen(hex) >= static_cast<size_t>(len))
		abort();
	free(hex);
	return 0;
}
