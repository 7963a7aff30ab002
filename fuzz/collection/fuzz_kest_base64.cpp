// Base64: decoding hostile text into buffers of every interesting size, and
// encode/decode round trips of arbitrary bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kest_stringutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_logging();
	FuzzInput in(data, size);
	uint8_t ctl = in.byte();
	bool safe = (ctl & 1) != 0;
	std::string text = in.rest();
	const char *s = text.c_str();
	size_t len = strlen(s);
	size_t groups = (len + 3) / 4;
	size_t need = groups * 3 + 1;

	// Exact-size heap buffers, so ASan sees the first byte written too far.
	const size_t sizes[] = {0, 1, static_cast<size_t>(ctl >> 1) % 8, need - 1, need};
	for (size_t sz : sizes) {
		auto *buf = static_cast<uint8_t *>(malloc(sz));
		int rc = kest_base64Decode(s, buf, sz, safe);
		if (sz < need ? rc != -1 : rc != static_cast<int>(groups * 3))
			abort();
		if (rc >= 0 && buf[rc] != 0)
			abort();
		free(buf);
	}
	if (kest_getBase64DecodeStrLen(s) > groups * 3)
		abort();

	// Round trip of the raw input bytes.
	size_t raw = in.n;
	size_t enc_size = KEST_BASE64_ENCODED_SIZE(raw);
	auto *enc = static_cast<char *>(malloc(enc_size));
	if (kest_base64Encode(in.p, raw, enc, enc_size - 1, safe) != -1)
		abort();
	int n = kest_base64Encode(in.p, raw, enc, enc_size, safe);
	if (n != static_cast<int>(enc_size - 1) || enc[n] != '\0')
		abort();
	if (kest_getBase64DecodeStrLen(enc) != raw)
		abort();
	size_t dec_size = (raw + 2) / 3 * 3 + 1;
	auto *dec = static_cast<uint8_t *>(malloc(dec_size));
	if (kest_base64Decode(enc, dec, dec_size, safe) != static_cast<int>(dec_size - 1))
		abort();
	if (raw > 0 && memcmp(dec, in.p, raw) != 0)
		abort();
	free(dec);
	free(enc);
	return 0;
}
