// Bounded text helpers. The size arguments are ints in the old C API; every
// negative or zero size is treated as "no room", never converted to a huge
// size_t.
#include "kest_stringutils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kest_utf8.h"
#include "kestlog.h"

// Works on C strings in caller-supplied buffers: trimming, bounded copying, tokenising, replacing,
// MAC address and hex conversion, base64, quoted-printable, and formatting of phone numbers and
// prices. Small helpers do the shared work: trimmed and copy_cut handle string views, hex_value
// underlies the hex parsing, and lookup tables drive the base64 decoder. Nothing is kept between
// calls, and the few heap blocks are temporary except for the result of kest_substring, which the
// caller frees. The quoted-printable and Latin-1 functions report failure by returning an empty
// constant string instead of dest, so callers must use the returned pointer.
#define STR_LOG(level, ...) KESTLOG_GUARDED(LCE_KEST_COLLECTION, (level), 0, __VA_ARGS__)

namespace {

constexpr char kEmpty[] = "";

bool is_space(char c)
{
	// The cast matters for bytes from 0x80 up: as a negative char they would be outside the range
	// isspace accepts.
	return isspace(static_cast<unsigned char>(c)) != 0;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool is_hex(char c)
{
	return hex_value(c) >= 0;
}

// Returns a narrower view of the same characters without copying, so the result lives only as long
// as the text behind it. Text made only of whitespace gives an empty view.
std::string_view trimmed(std::string_view s)
{
	while (!s.empty() && is_space(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_space(s.back()))
		s.remove_suffix(1);
	return s;
}

// Copies s into dest of size bytes (size >= 1), cut, terminated; s may
// overlap dest.
void copy_cut(char *dest, size_t size, std::string_view s)
{
	// A size of 0 would wrap in size - 1 and lift the limit, hence the precondition. With size 4,
	// "abcdef" becomes "abc".
	size_t n = s.size() < size - 1 ? s.size() : size - 1;
	memmove(dest, s.data(), n);
	dest[n] = '\0';
}

// ---- base64 ---------------------------------------------------------------

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct B64Table {
	// Since junk also maps to 0, the decoder cannot tell it from a real "A" and does not reject
	// it.
	unsigned char v[256];	// value of each character; 0 for "=" and junk
};

// The array type fixes the alphabet at 64 characters plus terminator; the loop stops at 64 so the
// terminator gets no entry of its own.
constexpr B64Table make_b64_table(const char (&alphabet)[65])
{
	B64Table t{};
	for (int i = 0; i < 64; ++i)
		t.v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
	return t;
}

constexpr B64Table kB64StdTable = make_b64_table(kB64Std);
constexpr B64Table kB64SafeTable = make_b64_table(kB64Safe);

// ---- quoted-printable ------------------------------------------------------

constexpr char kHexUpper[] = "0123456789ABCDEF";

// 3 * n + extra without overflow; false when it cannot be represented.
bool qp_size(size_t n, size_t extra, size_t *out)
{
	// Rearranged as a division so that the test itself cannot overflow.
	if (n > (SIZE_MAX - extra) / 3)
		return false;
	*out = 3 * n + extra;
	return true;
}

char *put_escaped(char *d, char escape, unsigned char b)
{
	*d++ = escape;
	*d++ = kHexUpper[b >> 4];
	*d++ = kHexUpper[b & 0x0F];
	return d;
}

struct Entity {
	unsigned char latin1;
	std::string_view html;
};
constexpr Entity kEntities[] = {
	{0xC4, "&Auml;"}, {0xD6, "&Ouml;"}, {0xDC, "&Uuml;"}, {0xDF, "&szlig;"},
	{0xE4, "&auml;"}, {0xF6, "&ouml;"}, {0xFC, "&uuml;"},
};

const Entity *entity_for(unsigned char b)
{
	for (const Entity &e : kEntities) {
		if (e.latin1 == b)
			return &e;
	}
	return nullptr;
}

// ---- MAC search --------------------------------------------------------------

// Six hex pairs joined by one separator used throughout, starting at s.
bool mac_with_separators_at(const char *s, size_t avail)
{
	// Six pairs and five separators make 17 characters. With that many available, s[17] is at
	// worst the terminator of the text.
	if (avail < 17)
		return false;
	char sep = s[2];
	// strchr also finds the terminator of its search list, so a NUL has to be excluded separately.
	if (strchr(":-. ", sep) == nullptr || sep == '\0')
		return false;
	for (size_t g = 0; g < 6; ++g) {
		const char *p = s + g * 3;
		if (!is_hex(p[0]) || !is_hex(p[1]))
			return false;
		if (g < 5 && p[2] != sep)
			return false;
	}
	// Not part of a longer run of pairs or digits.
	return !is_hex(s[17]) && !(s[17] == sep && is_hex(s[18]));
}

}  // namespace

extern "C" {

// ---- trimming, copies ---------------------------------------------------------

int kest_trimString(char *string)
{
	if (string == nullptr)
		return 0;
	std::string_view t = trimmed(string);
	// The trimmed view lies inside string itself, so the characters are shifted to the front with
	// memmove.
	memmove(string, t.data(), t.size());
	string[t.size()] = '\0';
	return 0;
}

// size is the whole size of dest, so at most size - 1 characters are copied and the result is
// terminated. src is not read beyond that limit and need not be terminated within it. A null src
// empties dest; an invalid size leaves dest untouched and reports the caller's address.
char *kest_strncpy(char *dest, const char *src, int size)
{
	if (size < 1 || dest == nullptr) {
		fprintf(stderr, "%s: ungueltiger Aufruf mit size = %d durch %p!\n", "kest_strncpy", size,
			__builtin_return_address(0));
		return dest;
	}
	if (src == nullptr) {
		dest[0] = '\0';
		return dest;
	}
	size_t n = strnlen(src, static_cast<size_t>(size) - 1);
	memmove(dest, src, n);
	dest[n] = '\0';
	return dest;
}

// curDestSize and srcSize are lengths stated by the caller and serve the fit test; the append
// position comes from measuring dest. With maxDestSize 10 and 4 characters present, a srcSize of 5
// fits and 6 is refused, because one byte is kept for the terminator. A refused call appends
// nothing at all.
char *kest_strncat(char *dest, const char *src, int maxDestSize, int curDestSize, int srcSize)
{
	if (dest == nullptr || maxDestSize < 1)
		return dest;
	bool fits = src != nullptr && curDestSize >= 0 && srcSize >= 0 &&
		    static_cast<long long>(curDestSize) + srcSize < maxDestSize;
	size_t max = static_cast<size_t>(maxDestSize);
	size_t used = strnlen(dest, max);
	if (!fits) {
		// No terminator was found within the buffer, so one is forced in before dest is handed
		// back.
		if (used == max)
			dest[max - 1] = '\0';
		fprintf(stderr, "%s: Groesse des Zielpuffers zu klein: %d durch %p!\n", "kest_strncat",
			srcSize, __builtin_return_address(0));
		return dest;
	}
	if (used == max) {	// dest was not terminated within its size
		dest[max - 1] = '\0';
		return dest;
	}
	size_t n = strnlen(src, static_cast<size_t>(srcSize));
	// The real length of dest may exceed curDestSize, so the copy is limited again by the space
	// actually left.
	size_t room = max - 1 - used;
	if (n > room)
		n = room;
	memcpy(dest + used, src, n);
	dest[used + n] = '\0';
	return dest;
}

char *kest_strncpy_utf8(char *dest, const char *src, int size)
{
	kest_strncpy(dest, src, size);
	// A cut by bytes can split a multi-byte character, so the tail is treated after the copy. With
	// an unusable dest or size nothing was written, and there may be no terminated text to look
	// at.
	if (dest != nullptr && size >= 1)
		kest_utf8_fix_tail(dest);
	return dest;
}

// Returns a malloc'd copy that the caller frees, and refuses a range that runs past the end
// instead of shortening it. From "abcdef", begin 2 and len 3 give "cde", while begin 4 and len 3
// give null. An empty str gives null even for len 0.
char *kest_substring(const char *str, int begin, int len)
{
	if (str == nullptr || str[0] == '\0' || begin < 0 || len < 0)
		return nullptr;
	// Added as size_t because the sum of two large ints could overflow.
	size_t end = static_cast<size_t>(begin) + static_cast<size_t>(len);
	if (strnlen(str, end) < end)
		return nullptr;
	auto *copy = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
	if (copy == nullptr)
		return nullptr;
	memcpy(copy, str + begin, static_cast<size_t>(len));
	copy[len] = '\0';
	return copy;
}

// ---- tokenising, replacing -------------------------------------------------------

int kest_tokenizeString(const char *string, char delimiter, bool trim, kest_Vector *tokens)
{
	if (string == nullptr || tokens == nullptr) {
		STR_LOG(KESTLOG_LEVEL_ERROR, "%s: string=%p tokens=%p", __func__,
			static_cast<const void *>(string), static_cast<void *>(tokens));
		return -1;
	}
	size_t len = strnlen(string, KEST_TOKENIZE_MAX_LEN);
	if (len >= KEST_TOKENIZE_MAX_LEN) {
		STR_LOG(KESTLOG_LEVEL_ERROR, "%s: text too long (%d characters or more)", __func__,
			KEST_TOKENIZE_MAX_LEN);
		return -1;
	}
	if (kest_clearVector(tokens) != 0)
		return -1;
	// Text from the first CR or LF on is ignored, which also drops the line end of a line read
	// from a file.
	std::string_view rest(string, strcspn(string, "\r\n"));
	for (;;) {
		// A NUL delimiter means no splitting: the whole line becomes one token.
		size_t cut = delimiter != '\0' ? rest.find(delimiter) : std::string_view::npos;
		std::string_view token = rest.substr(0, cut);
		if (trim)
			token = trimmed(token);
		auto *elem = static_cast<char *>(kest_getaddToVector(tokens, token.size() + 1));
		// Failing here leaves the tokens stored so far in the vector; the caller sees only the -1.
		if (elem == nullptr)
			return -1;
		memcpy(elem, token.data(), token.size());
		elem[token.size()] = '\0';
		if (cut == std::string_view::npos)
			return 0;
		rest.remove_prefix(cut + 1);
	}
}

int kest_replaceChar(char *string, char oldChar, char newChar)
{
	if (string == nullptr)
		return -1;
	// With a NUL as newChar the scan still goes on to the original end, since each step moves past
	// the character just replaced.
	for (char *p = string; *p != '\0'; ++p) {
		if (*p == oldChar)
			*p = newChar;
	}
	return 0;
}

// Replaces non-overlapping matches from left to right, so "aa" is found once in "aaa"; an empty
// filter matches nothing and the text is copied as it is. If the result does not fit, dest
// receives the part that does and -1 is returned. Without memory for the work buffer dest gets the
// original text, cut to size.
int kest_copyAndReplaceString(const char *text, const char *filter, const char *replacement,
			      char *dest, int destSize)
{
	if (text == nullptr || filter == nullptr || replacement == nullptr || dest == nullptr ||
	    destSize < 1) {
		STR_LOG(KESTLOG_LEVEL_ERROR, "%s: illegal parameter (destSize=%i)", __func__, destSize);
		// When replacing in place, dest is the caller's only copy of the text, so it is left as it
		// was on a bad argument.
		if (dest != nullptr && destSize >= 1 && dest != text)
			dest[0] = '\0';
		return -1;
	}
	std::string_view in(text);
	std::string_view from(filter);
	std::string_view to(replacement);

	// Size the result first; dest may be text itself, so it is built aside.
	size_t hits = 0;
	if (!from.empty()) {
		for (size_t p = in.find(from); p != std::string_view::npos;
		     p = in.find(from, p + from.size()))
			++hits;
	}
	size_t out_len = in.size();
	if (to.size() >= from.size()) {
		// Two hits in a 10-character text, each turning 1 character into 3, give 10 + 2 * 2 = 14.
		// The test below keeps one byte in reserve so that out_len + 1 cannot wrap either.
		size_t grow = to.size() - from.size();
		if (grow != 0 && hits > (SIZE_MAX - 1 - in.size()) / grow)
			out_len = SIZE_MAX;	// cannot be built: treated as no memory
		else
			out_len += hits * grow;
	} else {
		out_len -= hits * (from.size() - to.size());
	}
	auto *work = out_len < SIZE_MAX ? static_cast<char *>(malloc(out_len + 1)) : nullptr;
	if (work == nullptr) {
		STR_LOG(KESTLOG_LEVEL_ERROR, "%s: kein Speicher", __func__);
		copy_cut(dest, static_cast<size_t>(destSize), in);
		return -1;
	}
	char *w = work;
	size_t pos = 0;
	// Repeats the search of the counting pass on unchanged input, so each of the counted hits is
	// found again and w stays within out_len.
	while (hits > 0) {
		size_t p = in.find(from, pos);
		memcpy(w, in.data() + pos, p - pos);
		w += p - pos;
		memcpy(w, to.data(), to.size());
		w += to.size();
		pos = p + from.size();
		--hits;
	}
	memcpy(w, in.data() + pos, in.size() - pos);
	w += in.size() - pos;
	*w = '\0';

	int rc = 0;
	if (out_len + 1 > static_cast<size_t>(destSize)) {
		// Logged before dest is written, because text may be the same buffer and would already
		// hold the result.
		STR_LOG(KESTLOG_LEVEL_ERROR,
			"%s: Zielbuffer zu klein: filter=%s replace=%s destSize=%i text=%s", __func__,
			filter, replacement, destSize, text);
		rc = -1;
	}
	copy_cut(dest, static_cast<size_t>(destSize), std::string_view(work, out_len));
	free(work);
	return rc;
}

// Works in place because the result is completed in a separate block before text is overwritten.
int kest_replaceString(char *text, int textBufferSize, const char *filter, const char *replacement)
{
	return kest_copyAndReplaceString(text, filter, replacement, text, textBufferSize);
}

// ---- MAC addresses, hexadecimal ------------------------------------------------------

int kest_string_to_mac(char *dest, const char *src, int len)
{
	if (dest == nullptr || src == nullptr || len < 1)
		return -1;
	// Looking at 18 characters is enough to tell 17 from too long without scanning the rest.
	size_t n = strnlen(src, 18);
	if (n > 17)
		return -1;
	static constexpr size_t kPos12[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	// Skips indexes 2, 5, 8, 11 and 14, where the separators sit, so whichever separator was used
	// is replaced by a colon.
	static constexpr size_t kPos17[12] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};
	const size_t *pos = n == 12 ? kPos12 : n == 17 ? kPos17 : nullptr;
	if (pos == nullptr) {
		kest_strncpy(dest, src, len);
		return -1;
	}
	snprintf(dest, static_cast<size_t>(len), "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", src[pos[0]],
		 src[pos[1]], src[pos[2]], src[pos[3]], src[pos[4]], src[pos[5]], src[pos[6]],
		 src[pos[7]], src[pos[8]], src[pos[9]], src[pos[10]], src[pos[11]]);
	return 0;
}

// Copies the first address found in the form it has in src, separators included, without
// converting it. Accepted are six pairs with a uniform separator or a run of exactly 12 hex
// digits. If there is none, dest is emptied and -1 returned.
int kest_find_mac_in_string(char *dest, const char *src, int len)
{
	if (dest == nullptr || src == nullptr || len < 1)
		return -1;
	size_t n = strlen(src);
	for (size_t i = 0; i < n; ++i) {
		// A match starts at a digit that does not continue a run.
		if (!is_hex(src[i]) || (i > 0 && is_hex(src[i - 1])))
			continue;
		// The second condition rejects the tail of a longer chain. In "00:11:22:33:44:55:66" the
		// helper refuses the start because another pair follows; from "11" on it would accept, but
		// the same separator with a digit before it shows that the chain began earlier.
		if (mac_with_separators_at(src + i, n - i) &&
		    !(i > 0 && src[i - 1] == src[i + 2] && i > 1 && is_hex(src[i - 2]))) {
			copy_cut(dest, static_cast<size_t>(len), std::string_view(src + i, 17));
			return 0;
		}
		size_t run = 0;
		while (i + run < n && is_hex(src[i + run]))
			++run;
		// A run of 13 digits is no address, and its later digits are not tried as starting points.
		if (run == 12) {
			copy_cut(dest, static_cast<size_t>(len), std::string_view(src + i, 12));
			return 0;
		}
	}
	dest[0] = '\0';
	return -1;
}

char *kest_byteArrayToHexString(char *buffer, int bufferLen, const uint8_t *array,
				int arrayElemCount)
{
	if (buffer == nullptr || bufferLen < 1)
		return buffer;
	buffer[0] = '\0';
	if (array == nullptr)
		return buffer;
	size_t size = static_cast<size_t>(bufferLen);
	size_t pos = 0;
	for (int i = 0; i < arrayElemCount; ++i) {
		// One byte takes three characters plus the terminator; stopping at five leaves room for
		// dots as a sign of missing data. With bufferLen 10 and bytes 1, 2, 3 the result is "01 02
		// ...", which fills the buffer exactly. Complete output keeps its trailing space.
		if (size - pos <= 5) {
			copy_cut(buffer + pos, size - pos, "......");
			return buffer;
		}
		buffer[pos++] = "0123456789abcdef"[array[i] >> 4];
		buffer[pos++] = "0123456789abcdef"[array[i] & 0x0F];
		buffer[pos++] = ' ';
		buffer[pos] = '\0';
	}
	return buffer;
}

// There is no size argument: buffer must hold two characters per element plus the terminator. A
// null array gives an empty string.
char *kest_bytesHexString(const uint8_t *array, int arrayElemCount, char *buffer)
{
	if (buffer == nullptr)
		return buffer;
	char *p = buffer;
	for (int i = 0; array != nullptr && i < arrayElemCount; ++i) {
		*p++ = "0123456789abcdef"[array[i] >> 4];
		*p++ = "0123456789abcdef"[array[i] & 0x0F];
	}
	*p = '\0';
	return buffer;
}

// Returns the number of bytes written, one for every two characters, rounded up; array must have
// room for them. A single digit at the end stands for its own value, so "abc" gives 0xab and 0x0c.
int kest_hexStringToBytes(const char *buffer, uint8_t *array)
{
	if (buffer == nullptr || array == nullptr)
		return -1;
	size_t n = strlen(buffer);
	size_t count = (n + 1) / 2;
	for (size_t i = 0; i < count; ++i) {
		const char *p = buffer + 2 * i;
		int hi = hex_value(p[0]);
		int value = 0;
		// Bad characters do not stop the conversion: a pair with an invalid first character
		// becomes 0, and one with an invalid second keeps just the first digit, so "1g" gives 1.
		if (hi >= 0) {
			int lo = p[1] != '\0' ? hex_value(p[1]) : -1;
			value = lo >= 0 ? hi * 16 + lo : hi;
		}
		array[i] = static_cast<uint8_t>(value);
	}
	return static_cast<int>(count);
}

// ---- tests, case ---------------------------------------------------------------------

bool kest_stringStartsWith(const char *stringToScan, const char *beginString)
{
	if (stringToScan == nullptr || beginString == nullptr)
		return false;
	// An empty beginString compares zero characters and therefore matches any text.
	return strncmp(stringToScan, beginString, strlen(beginString)) == 0;
}

bool kest_stringEndsWith(const char *stringToScan, const char *endString)
{
	if (stringToScan == nullptr || endString == nullptr)
		return false;
	const char *hit = strstr(stringToScan, endString);
	return hit != nullptr && hit[strlen(endString)] == '\0';
}

void toLowerCaseString(char *string)
{
	// The loop condition also covers a null string, which is simply left alone. The cast keeps
	// bytes above 0x7F valid arguments for tolower.
	for (char *p = string; p != nullptr && *p != '\0'; ++p)
		*p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void toUpperCaseString(char *string)
{
	for (char *p = string; p != nullptr && *p != '\0'; ++p)
		*p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// ---- base64 ------------------------------------------------------------------------

int kest_base64Encode(const void *src, size_t srcLen, char *base64Buffer, size_t bufferSize,
		      bool filenameSafe)
{
	// srcLen is limited before it enters the size calculation, as the conditions are tested in
	// order.
	if (src == nullptr || base64Buffer == nullptr || srcLen > (SIZE_MAX - 5) / 4 * 3 ||
	    bufferSize < KEST_BASE64_ENCODED_SIZE(srcLen))
		return -1;
	const char *alpha = filenameSafe ? kB64Safe : kB64Std;
	const auto *in = static_cast<const unsigned char *>(src);
	char *out = base64Buffer;
	size_t i = 0;
	for (; i + 3 <= srcLen; i += 3) {
		// Three bytes form 24 bits, taken out as four groups of six from the top: "Man" gives
		// "TWFu".
		uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
		*out++ = alpha[(v >> 18) & 0x3F];
		*out++ = alpha[(v >> 12) & 0x3F];
		*out++ = alpha[(v >> 6) & 0x3F];
		*out++ = alpha[v & 0x3F];
	}
	size_t rest = srcLen - i;
	// One or two leftover bytes still produce four characters, filled up with "=": "M" gives
	// "TQ==" and "Ma" gives "TWE=". Both alphabets are padded this way.
	if (rest > 0) {
		uint32_t v = uint32_t{in[i]} << 16;
		if (rest == 2)
			v |= uint32_t{in[i + 1]} << 8;
		*out++ = alpha[(v >> 18) & 0x3F];
		*out++ = alpha[(v >> 12) & 0x3F];
		*out++ = rest == 2 ? alpha[(v >> 6) & 0x3F] : '=';
		*out++ = '=';
	}
	*out = '\0';
	return static_cast<int>(out - base64Buffer);
}

// Returns three bytes per started group of four characters, padding included: "TQ==" yields 'M'
// and two zero bytes and returns 3. The length of the real data comes from
// kest_getBase64DecodeStrLen. Characters outside the alphabet are not skipped but take up a
// position with value 0.
int kest_base64Decode(const char *base64Str, void *destBuffer, size_t bufferSize, bool filenameSafe)
{
	if (base64Str == nullptr || destBuffer == nullptr)
		return -1;
	size_t len = strlen(base64Str);
	size_t groups = len / 4 + (len % 4 != 0 ? 1 : 0);
	// Equality is refused as well, because one more byte is written after the data as terminator.
	if (groups > SIZE_MAX / 3 || groups * 3 >= bufferSize)
		return -1;
	const B64Table &t = filenameSafe ? kB64SafeTable : kB64StdTable;
	const auto *in = reinterpret_cast<const unsigned char *>(base64Str);
	auto *out = static_cast<unsigned char *>(destBuffer);
	for (size_t g = 0; g < groups; ++g) {
		uint32_t v = 0;
		for (size_t k = 0; k < 4; ++k) {
			size_t idx = g * 4 + k;
			// Positions past the end of an incomplete last group count as 0, so the input is not
			// read beyond its terminator.
			v = (v << 6) | (idx < len ? t.v[in[idx]] : 0U);
		}
		*out++ = static_cast<unsigned char>(v >> 16);
		*out++ = static_cast<unsigned char>(v >> 8);
		*out++ = static_cast<unsigned char>(v);
	}
	*out = 0;
	return static_cast<int>(groups * 3);
}

size_t kest_getBase64DecodeStrLen(const char *base64Str)
{
	if (base64Str == nullptr)
		return 0;
	// Only characters before the padding carry data. For "TQ==" n is 2, and the steps give 20, 5,
	// 15 and finally 1; for n = 4 they give 40, 10, 30 and 3.
	size_t n = strcspn(base64Str, "=");
	// The old integer steps, in 64 bits so a long text cannot overflow them.
	uint64_t v = static_cast<uint64_t>(n) * 10 / 4 * 3 / 10;
	return static_cast<size_t>(v);
}

// ---- quoted-printable and Latin-1 -------------------------------------------------------

const char *encode_str_to_quoted_printable(char *dest, size_t destsize, char escape, bool encode_all,
					   bool encode_space, const char *src)
{
	if (dest == nullptr || src == nullptr)
		return kEmpty;
	size_t need = 0;
	// Demands the worst case of three characters per byte plus terminator, whether or not anything
	// needs escaping. That is why the loop below can write without bounds checks.
	if (!qp_size(strlen(src), 1, &need) || destsize < need)
		return kEmpty;
	char *d = dest;
	for (const char *p = src; *p != '\0'; ++p) {
		auto b = static_cast<unsigned char>(*p);
		if (encode_all || b >= 0x80 || *p == escape || (encode_space && *p == ' '))
			d = put_escaped(d, escape, b);
		else
			*d++ = *p;
	}
	*d = '\0';
	return dest;
}

const char *encode_iso8859_1_str_to_quoted_printable_hdr(char *dest, size_t destsize, char escape,
							 const char *src)
{
	static constexpr std::string_view kHead = "=?ISO-8859-1?Q?";
	static constexpr std::string_view kTail = "?=";
	if (dest == nullptr || src == nullptr)
		return kEmpty;
	size_t need = 0;
	// Head, tail and terminator add 15 + 2 + 1 = 18 bytes, so a one-character src needs a dest of
	// 21.
	if (!qp_size(strlen(src), kHead.size() + kTail.size() + 1, &need) || destsize < need)
		return kEmpty;
	char *d = dest;
	memcpy(d, kHead.data(), kHead.size());
	d += kHead.size();
	// Plain letters are escaped too, so no character needs a rule of its own inside the header
	// word: with "=" as escape, "A" becomes "=41".
	for (const char *p = src; *p != '\0'; ++p)
		d = put_escaped(d, escape, static_cast<unsigned char>(*p));
	memcpy(d, kTail.data(), kTail.size());
	d += kTail.size();
	*d = '\0';
	return dest;
}

// Writes HTML entities for the seven German letters in kEntities and copies other bytes unchanged,
// so the output is not converted to UTF-8 in general. Byte 0xE4 becomes "&auml;".
const char *encode_iso8859_1_str_to_utf8(char *dest, size_t destsize, const char *src)
{
	if (dest == nullptr || src == nullptr)
		return kEmpty;
	size_t n = strlen(src);
	if (n > (SIZE_MAX - 1) / 7)
		return kEmpty;
	// "&szlig;" is seven characters: six per byte is not always enough.
	size_t exact = 0;
	for (const char *p = src; *p != '\0'; ++p) {
		const Entity *e = entity_for(static_cast<unsigned char>(*p));
		exact += e != nullptr ? e->html.size() : 1;
	}
	// Both bounds apply. For a single 0xDF the first asks for 7 bytes, but "&szlig;" and its
	// terminator take 8, so the second decides; for plain text the first is the stricter one.
	if (destsize < 6 * n + 1 || destsize < exact + 1)
		return kEmpty;
	char *d = dest;
	for (const char *p = src; *p != '\0'; ++p) {
		if (const Entity *e = entity_for(static_cast<unsigned char>(*p))) {
			memcpy(d, e->html.data(), e->html.size());
			d += e->html.size();
		} else {
			*d++ = *p;
		}
	}
	*d = '\0';
	return dest;
}

// Turns "=XX" back into bytes, in upper or lower case hex, and removes soft line breaks. The
// escape sign is fixed as "=" and the two option arguments have no influence. "a=3Db" becomes
// "a=b".
const char *decode_quoted_printable_to_str(char *dest, size_t destsize, char escape,
					   bool encode_space, const char *src)
{
	(void)escape;
	(void)encode_space;
	if (dest == nullptr || src == nullptr)
		return kEmpty;
	size_t need = 0;
	if (!qp_size(strlen(src), 1, &need) || destsize < need)
		return kEmpty;
	char *d = dest;
	const char *p = src;
	while (*p != '\0') {
		if (*p != '=') {
			*d++ = *p++;
			continue;
		}
		char c1 = p[1];
		if (c1 == '\0')
			break;	// trailing "=": soft break at the very end
		if (c1 == '\n' || c1 == '\r') {
			// c1 is not the terminator, so p[2] can be read. A CR and LF in either order are
			// skipped as one break, a lone one by itself.
			char c2 = p[2];
			bool pair = (c1 == '\n' && c2 == '\r') || (c1 == '\r' && c2 == '\n');
			p += pair ? 3 : 2;
			continue;
		}
		int hi = hex_value(c1);
		int lo = hi >= 0 ? hex_value(p[2]) : -1;
		if (lo < 0) {
			*d++ = *p++;	// not an escape: keep the "=" and go on
			continue;
		}
		char v = static_cast<char>(hi * 16 + lo);
		// An encoded CR ends the result, and whatever follows it in src is dropped.
		if (v == '\r')
			break;	// stored as the terminator
		*d++ = v;
		p += 3;
	}
	*d = '\0';
	return dest;
}

// ---- telephone data ------------------------------------------------------------------

char *kestdb_convertToWellFormatedCallNumber(char *dest, int destSize, const char *callNumber)
{
	if (dest == nullptr || callNumber == nullptr || destSize < 1)
		return nullptr;
	size_t n = strlen(callNumber);
	if (n < 9) {
		copy_cut(dest, static_cast<size_t>(destSize), callNumber);
		return dest;
	}
	// The copy first: dest may be callNumber itself.
	char *copy = strdup(callNumber);
	// Without memory the number is delivered ungrouped, so this is no error for the caller.
	if (copy == nullptr) {
		copy_cut(dest, static_cast<size_t>(destSize), callNumber);
		return dest;
	}
	snprintf(dest, static_cast<size_t>(destSize), "(%.1s %.2s %.2s) %.2s %.2s %s", copy, copy + 1,
		 copy + 3, copy + 5, copy + 7, copy + 9);
	free(copy);
	return dest;
}

// Reads a price with up to nine digits before the point and two after it, and writes a sixtieth of
// it with three decimals. "1.50" is 150 hundredths, (1500 + 30) / 60 is 25, and the result is
// "0.025". Surrounding whitespace is ignored. Text in another form returns -1 and leaves dest
// empty.
int kestdb_calcPricePerMinIntoPricePerSec(char *dest, int destSize, const char *pricePerMin)
{
	if (dest == nullptr || destSize < 1 || pricePerMin == nullptr)
		return -1;
	dest[0] = '\0';
	std::string_view s = trimmed(pricePerMin);
	// Hundredths of the unit, read digit by digit: no octal surprises
	// ("0.08"), no overflow beyond a phone tariff's range.
	long long hundredths = 0;
	size_t i = 0;
	size_t int_digits = 0;
	// A tenth digit ends the loop and is then caught by the check for leftover characters, so
	// large numbers are refused rather than cut.
	while (i < s.size() && s[i] >= '0' && s[i] <= '9' && int_digits < 9) {
		hundredths = hundredths * 10 + (s[i] - '0');
		++i;
		++int_digits;
	}
	if (int_digits == 0)
		return -1;
	hundredths *= 100;
	if (i < s.size() && s[i] == '.') {
		++i;
		size_t frac = 0;
		int scale = 10;
		while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
			if (++frac > 2)
				return -1;
			// The first decimal counts tens of hundredths and the second counts ones, so "1.5" and
			// "1.50" both give 150.
			hundredths += (s[i] - '0') * scale;
			scale /= 10;
			++i;
		}
	}
	// Anything not consumed, such as a comma, a sign or a currency name, makes the whole input
	// invalid.
	if (i != s.size())
		return -1;
	// Per second in thousandths: hundredths * 10 / 60, rounded half up.
	long long thousandths = (hundredths * 10 + 30) / 60;
	snprintf(dest, static_cast<size_t>(destSize), "%i.%03i", static_cast<int>(thousandths / 1000),
		 static_cast<int>(thousandths % 1000));
	return 0;
}

}  // extern "C"
