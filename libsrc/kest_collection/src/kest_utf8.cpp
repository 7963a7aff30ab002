// UTF-8 helpers. Texts arrive from settings files, DHCP options and phone
// book imports written by other systems, often cut by fixed-size buffers or
// in Latin-1; these functions must survive any byte sequence and never read
// past the terminator.
#include "kest_utf8.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "kestlog.h"

// Decodes, repairs, compares and classifies zero-terminated byte strings that may hold broken
// UTF-8. A character travels as its raw bytes packed big-endian into a uint32_t, not as a code
// point, and both the fold table and the comparison depend on that form. The comparison and the
// multi-byte search step through text with the decoder, while the repair and classification
// functions scan the bytes themselves. Repairs happen in place and never lengthen the text.
#define UTF8_LOG(level, ...) KESTLOG_GUARDED(LCE_OTHER, (level), 0, __VA_ARGS__)

namespace {

constexpr bool is_cont(unsigned char b)
{
	return b >= 0x80 && b <= 0xBF;
}

// Number of leading one bits: the length a lead byte announces.
constexpr int leading_ones(unsigned char b)
{
	int n = 0;
	while (n < 8 && (b & (0x80U >> n)) != 0)
		++n;
	return n;
}

struct Fold {
	uint32_t packed;
	char base;
};
// Keys are packed UTF-8 bytes, so Ä is 0xC384 here and not its code point 0xC4.
constexpr Fold kFolds[] = {
	{0xC384, 'A'}, {0xC396, 'O'}, {0xC39C, 'U'}, {0xC39F, 's'},
	{0xC3A4, 'a'}, {0xC3B6, 'o'}, {0xC3BC, 'u'},
};
constexpr uint32_t kSharpS = 0xC39F;

uint32_t lower(uint32_t c)
{
	// tolower is defined only for unsigned char values and EOF, so packed multi-byte characters
	// pass through unchanged.
	return c <= 0xFF ? static_cast<uint32_t>(tolower(static_cast<int>(c))) : c;
}

// Packed four-byte characters exceed INT32_MAX, so differences are formed in 64 bits and clamped
// to keep their sign.
int clamp_diff(int64_t d)
{
	if (d > INT32_MAX)
		return INT32_MAX;
	if (d < INT32_MIN)
		return INT32_MIN;
	return static_cast<int>(d);
}

}  // namespace

extern "C" {

// Returns the bytes consumed: 0 for a null pointer, but 1 at the terminator, so callers must test
// for the end before advancing.
int kest_get_utf8_int(const char *str, uint32_t *utf8Char)
{
	if (str == nullptr) {
		if (utf8Char != nullptr)
			*utf8Char = 0;
		return 0;
	}
	const auto *s = reinterpret_cast<const unsigned char *>(str);
	uint32_t value = s[0];
	int len = 1;
	int expect = 0;
	if (s[0] >= 0xC0 && s[0] <= 0xDF)
		expect = 1;
	else if (s[0] >= 0xE0 && s[0] <= 0xEF)
		expect = 2;
	else if (s[0] >= 0xF0 && s[0] <= 0xF7)
		expect = 3;
	// A zero byte is no continuation byte, so this never passes the end.
	while (len <= expect && is_cont(s[len])) {
		// C3 A4 gives 0xC3A4 and length 2; E2 82 followed by 'x' stops early with 0xE282 and
		// length 2.
		value = (value << 8) | s[len];
		++len;
	}
	if (utf8Char != nullptr)
		*utf8Char = value;
	return len;
}

uint32_t kest_getPreviousSingleByteChar(uint32_t utf8Char)
{
	for (const Fold &f : kFolds) {
		if (f.packed == utf8Char)
			return static_cast<unsigned char>(f.base);
	}
	return utf8Char;
}

bool kest_check_utf8(char *bytes)
{
	if (bytes == nullptr)
		return false;
	auto *s = reinterpret_cast<unsigned char *>(bytes);
	bool repaired = false;
	// Counts continuation bytes the look-ahead at the lead byte has already verified, so they are
	// skipped without another check.
	int expected = 0;
	for (int i = 0; s[i] != 0; ++i) {
		unsigned char b = s[i];
		if (is_cont(b) || b >= 0xF0) {
			if (expected > 0) {
				--expected;
				continue;
			}
			UTF8_LOG(KESTLOG_LEVEL_WARNING, "UTF-8 error: illegal start byte 0x%x at position %d",
				 b, i);
			s[i] = '?';
			repaired = true;
		} else if (b >= 0xE0) {
			// s[i + 2] is read only when s[i + 1] is a continuation byte,
			// hence not the terminator.
			if (!is_cont(s[i + 1])) {
				UTF8_LOG(KESTLOG_LEVEL_WARNING,
					 "UTF-8 error: illegal continuation byte 0x%x at position %d", s[i + 1],
					 i + 1);
			} else if (!is_cont(s[i + 2])) {
				UTF8_LOG(KESTLOG_LEVEL_WARNING,
					 "UTF-8 error: illegal continuation byte 0x%x at position %d", s[i + 2],
					 i + 2);
			} else {
				expected = 2;
				continue;
			}
			s[i] = '?';
			repaired = true;
		} else if (b >= 0xC0) {
			if (is_cont(s[i + 1])) {
				expected = 1;
				continue;
			}
			UTF8_LOG(KESTLOG_LEVEL_WARNING,
				 "UTF-8 error: illegal continuation byte 0x%x at position %d", s[i + 1], i + 1);
			s[i] = '?';
			repaired = true;
		}
	}
	return repaired;
}

void kest_utf8_fix_tail(char *string)
{
	if (string == nullptr || string[0] == '\0')
		return;
	auto *s = reinterpret_cast<unsigned char *>(string);
	if (is_cont(s[0])) {
		UTF8_LOG(KESTLOG_LEVEL_WARNING,
			 "UTF-8 string at %p: clearing initial continuation byte 0x%02x",
			 static_cast<void *>(string), s[0]);
		s[0] = 0;
		return;
	}
	size_t len = strlen(string);
	size_t i = len;
	// Walks back over trailing continuation bytes to the last byte that can start a character. For
	// 'A' 'B' E2 82, lead is 2, follow is 1 and need is 2, so the text is cut to "AB".
	while (i > 0 && is_cont(s[i - 1]))
		--i;
	if (i == 0)
		return;	// cannot happen: s[0] is no continuation byte
	size_t lead = i - 1;
	size_t follow = len - 1 - lead;
	unsigned char b = s[lead];
	if (b >= 0xC0) {
		size_t need = static_cast<size_t>(leading_ones(b)) - 1;
		if (follow < need) {
			UTF8_LOG(KESTLOG_LEVEL_WARNING,
				 "UTF-8 string at %p: clearing incomplete UTF-8 character (start byte "
				 "0x%02x) at position %d",
				 static_cast<void *>(string), b, static_cast<int>(lead));
			s[lead] = 0;
		} else if (follow > need) {
			// Keeps the complete character and cuts after it: C3 A4 80 has need 1 and follow 2, so
			// the cut is at index 2.
			size_t extra = lead + 1 + need;
			UTF8_LOG(KESTLOG_LEVEL_WARNING,
				 "UTF-8 string at %p: clearing invalid continuation byte 0x%02x at position %d",
				 static_cast<void *>(string), s[extra], static_cast<int>(extra));
			s[extra] = 0;
		}
	} else if (b < 0x80 && follow > 0) {
		UTF8_LOG(KESTLOG_LEVEL_WARNING,
			 "UTF-8 string at %p: clearing illegal UTF-8 continuation byte 0x%02x at position %d",
			 static_cast<void *>(string), s[lead + 1], static_cast<int>(lead + 1));
		s[lead + 1] = 0;
	}
}

// Returns 0 for equal texts, otherwise a signed difference; a null argument gives -1, even if both
// are null.
int kest_strcmp_utf8(const char *str1, const char *str2, bool ignoreCase)
{
	if (str1 == nullptr || str2 == nullptr)
		return -1;
	const char *a = str1;
	const char *b = str2;
	for (;;) {
		uint32_t ca = 0;
		uint32_t cb = 0;
		int la = kest_get_utf8_int(a, &ca);
		int lb = kest_get_utf8_int(b, &cb);
		// Must come before the pointers advance, since the decoder reports length 1 even for the
		// terminator.
		if (ca == 0 || cb == 0)
			return clamp_diff(static_cast<int64_t>(ca) - cb);
		bool multi_a = la > 1;
		bool multi_b = lb > 1;
		uint32_t fa = ca;
		uint32_t fb = cb;
		if (multi_a == multi_b) {
			if (ignoreCase) {
				fa = lower(kest_getPreviousSingleByteChar(ca));
				fb = lower(kest_getPreviousSingleByteChar(cb));
			}
		} else {
			// With a multi-byte character on one side only, that side is folded even when case
			// matters, so "ä" equals "a".
			if (multi_a)
				fa = kest_getPreviousSingleByteChar(ca);
			else
				fb = kest_getPreviousSingleByteChar(cb);
			if (ignoreCase) {
				fa = lower(fa);
				fb = lower(fb);
			}
		}
		if (fa != fb)
			return clamp_diff(static_cast<int64_t>(fa) - fb);
		a += la;
		b += lb;
		// "ß" folds to one 's' but stands for two: the single-byte side
		// must supply the second one.
		if (multi_a != multi_b && (multi_a ? ca : cb) == kSharpS) {
			// A reference, so the increment below moves a or b itself. If the text ends here, as
			// with "ß" against "s", next is 0 and the result is 115, returned before the
			// terminator is passed.
			const char *&other = multi_a ? b : a;
			uint32_t next = static_cast<unsigned char>(*other);
			uint32_t want = 's';
			if (ignoreCase)
				next = lower(next);
			if (next != want)
				return multi_a ? clamp_diff(static_cast<int64_t>(want) - next)
					       : clamp_diff(static_cast<int64_t>(next) - want);
			++other;
		}
	}
}

const char *kest_findUtf8MultiByteChar(const char *str)
{
	if (str == nullptr)
		return nullptr;
	while (*str != '\0') {
		int len = kest_get_utf8_int(str, nullptr);
		auto lead = static_cast<unsigned char>(*str);
		// The length must match what the lead byte announces, so a truncated sequence such as E2
		// 82 'x' is stepped over.
		if ((len == 2 && (lead & 0xE0) == 0xC0) || (len == 3 && (lead & 0xF0) == 0xE0) ||
		    (len == 4 && (lead & 0xF8) == 0xF0))
			return str;
		str += len;
	}
	return nullptr;
}

// The first non-ASCII byte and the bytes it announces decide the result; later text is not
// examined.
cs_type_e kest_utf8_check_str4utf8_latin(const char *buffer)
{
	if (buffer == nullptr)
		return CS_TYPE_ASCII;
	const auto *s = reinterpret_cast<const unsigned char *>(buffer);
	while (*s != 0 && *s < 0x80)
		++s;
	if (*s == 0)
		return CS_TYPE_ASCII;
	if (is_cont(*s))
		return CS_TYPE_LATIN;
	int need = leading_ones(*s) - 1;
	for (int k = 1; k <= need; ++k) {
		// Checked before the continuation test so that a sequence cut off by the terminator is not
		// reported as Latin; it also ends the reading there.
		if (s[k] == 0)
			return CS_TYPE_ASCII;
		if (!is_cont(s[k]))
			return CS_TYPE_LATIN;
	}
	return CS_TYPE_UTF8;
}

}  // extern "C"
