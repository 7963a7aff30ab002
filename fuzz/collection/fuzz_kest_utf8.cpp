// UTF-8 decoding, validation and repair over arbitrary bytes: no read past the
// terminator, no write past the buffer, and validation repairs that leave
// nothing to repair on a second pass.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kest_stringutils.h"
#include "kest_utf8.h"

namespace {

char *heap_copy(const char *s)
{
	size_t n = strlen(s) + 1;
	auto *p = static_cast<char *>(malloc(n));
	memcpy(p, s, n);
	return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_logging();
	FuzzInput in(data, size);
	uint8_t ctl = in.byte();
	bool ignore_case = (ctl & 1) != 0;
	std::string text = in.rest();
	char *s = heap_copy(text.c_str());
	size_t len = strlen(s);

	// Character walk: every step stays inside the text and lands on its end.
	size_t pos = 0;
	while (s[pos] != '\0') {
		uint32_t v = 0;
		int l = kest_get_utf8_int(s + pos, &v);
		if (l < 1 || l > 4 || pos + static_cast<size_t>(l) > len || v == 0)
			abort();
		kest_getPreviousSingleByteChar(v);
		pos += static_cast<size_t>(l);
	}

	const char *mb = kest_findUtf8MultiByteChar(s);
	if (mb != nullptr && (mb < s || mb >= s + len))
		abort();
	kest_utf8_check_str4utf8_latin(s);

	if (kest_strcmp_utf8(s, s, ignore_case) != 0)
		abort();
	size_t split = len > 0 ? ctl % (len + 1) : 0;
	char *a = heap_copy(s);
	a[split] = '\0';
	char *b = heap_copy(s + split);
	kest_strcmp_utf8(a, b, ignore_case);
	kest_strcmp_utf8(b, a, !ignore_case);
	free(a);
	free(b);

	char *checked = heap_copy(s);
	kest_check_utf8(checked);
	if (strlen(checked) != len || kest_check_utf8(checked))
		abort();
	free(checked);

	char *tail = heap_copy(s);
	// Only the last character is repaired, so a second pass may cut again;
	// what stays is always a prefix of the original.
	kest_utf8_fix_tail(tail);
	if (memcmp(tail, s, strlen(tail)) != 0)
		abort();
	free(tail);

	int cap = ctl % 24;
	auto *cut = static_cast<char *>(malloc(cap > 0 ? static_cast<size_t>(cap) : 1));
	if (cap > 0) {
		kest_strncpy_utf8(cut, s, cap);
		if (strlen(cut) >= static_cast<size_t>(cap) || memcmp(cut, s, strlen(cut)) != 0)
			abort();
	}
	free(cut);
	free(s);
	return 0;
}
