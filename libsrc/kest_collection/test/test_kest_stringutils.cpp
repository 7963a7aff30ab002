/*
 * Checks the string helpers of kest_stringutils.h: trimming and bounded copies, tokenising and
 * replacing, MAC and hexadecimal conversion, base64, quoted-printable, and the formatting of call
 * numbers and prices. Most tests run a table of inputs through one function and compare return
 * code and text. Buffers are often filled with a marker byte first, so that a write past the
 * stated size or a write during a refusal becomes visible. Messages are caught in two ways:
 * LogCapture for functions that use the log, StderrCapture for those that write to standard error.
 * Many cases pin down lenient or unusual results that callers may rely on, so a changed
 * expectation means changed behaviour.
 */
#include "kest_stringutils.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kest_log_capture.h"

namespace {

using Texts = std::vector<std::string>;

// Captures what a call writes to standard error.
class StderrCapture {
public:
	// Redirects at descriptor level, so output is caught whichever way it is written. The flush
	// beforehand sends text that is already buffered to the real standard error and not into the
	// temporary file.
	StderrCapture()
	{
		fflush(stderr);
		file_ = tmpfile();
		saved_ = dup(STDERR_FILENO);
		dup2(fileno(file_), STDERR_FILENO);
	}
	// Standard error must be back in place before the file is closed; this also covers a capture
	// whose text() was not called.
	~StderrCapture()
	{
		restore();
		fclose(file_);
	}
	// Ends the capture, so later output is not included. pread uses its own position because the
	// descriptor's shared offset stands behind the last write; that also lets the text be fetched
	// more than once.
	std::string text()
	{
		restore();
		std::string out;
		char buf[512];
		ssize_t n;
		off_t pos = 0;
		while ((n = pread(fileno(file_), buf, sizeof(buf), pos)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			pos += n;
		}
		return out;
	}

private:
	// Runs from both text() and the destructor. Setting saved_ to -1 makes the second run do
	// nothing. The flush must come before the switch, or buffered output would miss the file.
	void restore()
	{
		if (saved_ >= 0) {
			fflush(stderr);
			dup2(saved_, STDERR_FILENO);
			close(saved_);
			saved_ = -1;
		}
	}
	FILE *file_ = nullptr;
	// Duplicate of the original standard error while the capture is active, -1 once it has been
	// restored.
	int saved_ = -1;
};

// Copies the entries into strings so that tables can be compared by value. Each entry must point
// to terminated text.
Texts tokens_of(const kest_Vector &v)
{
	Texts out;
	for (uint32_t i = 0; i < v.size; ++i)
		out.emplace_back(static_cast<const char *>(v.ptrArray[i]));
	return out;
}

// ---- trimming, copies -------------------------------------------------------

TEST(Trim, RemovesWhiteSpaceAtBothEnds)
{
	// Vertical tab and form feed count as white space too. Inner blanks stay, and a text of blanks
	// only becomes empty.
	struct Case {
		const char *in, *out;
	} const cases[] = {
		{"  a b  ", "a b"}, {"\t\r\nx\n", "x"}, {"   ", ""}, {"", ""}, {"ab", "ab"}, {"\va\f", "a"},
	};
	for (const Case &c : cases) {
		char buf[32];
		strcpy(buf, c.in);
		EXPECT_EQ(kest_trimString(buf), 0);
		EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
	}
	// Null is accepted as nothing to do, unlike kest_replaceChar, which answers -1.
	EXPECT_EQ(kest_trimString(nullptr), 0);
}

// The size includes the terminator: six bytes hold "abcde", and one byte holds only the
// terminator. The destination is returned, which allows use inside an expression.
TEST(BoundedCopy, StrncpyCutsAndTerminates)
{
	char buf[6];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(kest_strncpy(buf, "abcdefgh", sizeof(buf)), buf);
	EXPECT_STREQ(buf, "abcde");
	EXPECT_STREQ(kest_strncpy(buf, "ab", sizeof(buf)), "ab");
	char one[1] = {'X'};
	kest_strncpy(one, "abc", 1);
	EXPECT_EQ(one[0], '\0');

	char keep[4] = "old";
	// With a size of zero or less there is no room even for a terminator, so the destination keeps
	// its text and the complaint goes to standard error.
	StderrCapture err;
	kest_strncpy(keep, "new", 0);
	kest_strncpy(keep, "new", -5);
	std::string text = err.text();
	EXPECT_STREQ(keep, "old");
	EXPECT_NE(text.find("kest_strncpy: ungueltiger Aufruf mit size = 0 durch 0x"), std::string::npos)
		<< text;
	EXPECT_NE(text.find("mit size = -5 durch"), std::string::npos);
}

// The arguments after the source are the buffer size, the current text length and the number of
// bytes to append. Current length plus appended length must stay below the size: 6 + 2 fits in 10,
// while 8 + 2 leaves no byte for the terminator and is refused.
TEST(BoundedCopy, StrncatAppendsOnlyWhenItFits)
{
	char buf[10] = "abc";
	EXPECT_STREQ(kest_strncat(buf, "defgh", sizeof(buf), 3, 3), "abcdef");
	EXPECT_STREQ(kest_strncat(buf, "xy", sizeof(buf), 6, 2), "abcdefxy");
	{
		StderrCapture err;
		EXPECT_STREQ(kest_strncat(buf, "z", sizeof(buf), 8, 2), "abcdefxy");	// 8 + 2 == 10
		EXPECT_NE(err.text().find("kest_strncat: Groesse des Zielpuffers zu klein: 2 durch 0x"),
			  std::string::npos);
	}
	// An unterminated destination is terminated within its size.
	char full[4] = {'a', 'b', 'c', 'd'};
	{
		StderrCapture err;
		kest_strncat(full, "x", sizeof(full), 4, 1);
	}
	EXPECT_STREQ(full, "abc");
	// A wrong curDestSize never makes the copy run past the buffer.
	char lie[6] = "abcd";
	// The stated length 0 passes the check as 0 + 3 < 6, but the real text has four characters.
	// Only one more fits before the terminator, hence "abcdx".
	EXPECT_STREQ(kest_strncat(lie, "xyz", sizeof(lie), 0, 3), "abcdx");
}

// Four bytes leave room for three of text. In the first case the third would be the lead byte of a
// two-byte character, so it is dropped as well. In the second case the character ends exactly at
// the third byte and stays.
TEST(BoundedCopy, Utf8CopyNeverLeavesHalfACharacter)
{
	char buf[4];
	kest_strncpy_utf8(buf, "ab\xc3\xa4", sizeof(buf));	// "abä" cut inside the ä
	EXPECT_STREQ(buf, "ab");
	kest_strncpy_utf8(buf, "a\xc3\xa4x", sizeof(buf));
	EXPECT_STREQ(buf, "a\xc3\xa4");
}

// Start and length must lie within the text. Start 6 with length 0 is the end of "abcdef" and
// gives an allocated empty string, while 4 + 3 = 7 is refused. An empty source is refused even for
// an empty range. The caller frees the result.
TEST(Substring, CopiesARangeOrRefuses)
{
	char *s = kest_substring("abcdef", 2, 3);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "cde");
	free(s);
	s = kest_substring("abcdef", 6, 0);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");
	free(s);
	EXPECT_EQ(kest_substring("abcdef", 4, 3), nullptr);
	EXPECT_EQ(kest_substring("", 0, 0), nullptr);
	EXPECT_EQ(kest_substring(nullptr, 0, 1), nullptr);
	EXPECT_EQ(kest_substring("abc", -1, 2), nullptr);
	EXPECT_EQ(kest_substring("abc", 1, -1), nullptr);
	// The sum of both values exceeds the int range, so a bounds check that simply adds them could
	// not be relied on.
	EXPECT_EQ(kest_substring("abc", 2147483647, 2147483647), nullptr);
}

// ---- tokenising, replacing ------------------------------------------------------

TEST(Tokenize, SplitsAtTheDelimiterUpToTheLineEnd)
{
	// One vector serves all cases, so each call has to replace the earlier tokens. Splitting stops
	// at the first carriage return or line feed. Empty fields count: "a," gives two tokens, and an
	// empty line gives one empty token.
	kest_Vector v{};
	ASSERT_EQ(kest_createVector(&v), 0);
	struct Case {
		const char *in;
		bool trim;
		Texts out;
	} const cases[] = {
		{"a,b,c", false, {"a", "b", "c"}},
		{"a,,b", false, {"a", "", "b"}},
		{" a , b ,c ", true, {"a", "b", "c"}},
		{" a , b ", false, {" a ", " b "}},
		{"a,b\nc,d", false, {"a", "b"}},
		{"x,y\r\n", false, {"x", "y"}},
		{"a,", false, {"a", ""}},
		{"", false, {""}},
		{"\nignored", false, {""}},
		{"single", true, {"single"}},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(kest_tokenizeString(c.in, ',', c.trim, &v), 0) << c.in;
		EXPECT_EQ(tokens_of(v), c.out) << '"' << c.in << '"';
	}
	kest_destroyVector(&v);
}

// The longest accepted text has 6094 characters; one more is refused.
TEST(Tokenize, RefusesOverlongTextsWithoutTouchingTheVector)
{
	kest_Vector v{};
	ASSERT_EQ(kest_createVector(&v), 0);
	ASSERT_EQ(kest_tokenizeString("keep,me", ',', false, &v), 0);
	std::string longest(6094, 'a');
	longest[10] = ',';
	ASSERT_EQ(kest_tokenizeString(longest.c_str(), ',', false, &v), 0);
	EXPECT_EQ(v.size, 2U);
	// Puts known tokens back so that the refused calls below can be shown to leave them alone.
	ASSERT_EQ(kest_tokenizeString("keep,me", ',', false, &v), 0);
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	std::string too_long(6095, 'a');
	EXPECT_EQ(kest_tokenizeString(too_long.c_str(), ',', false, &v), -1);
	EXPECT_EQ(tokens_of(v), (Texts{"keep", "me"}));
	EXPECT_EQ(kest_tokenizeString(nullptr, ',', false, &v), -1);
	EXPECT_EQ(kest_tokenizeString("a", ',', false, nullptr), -1);
	kest_destroyVector(&v);
	EXPECT_EQ(kest_tokenizeString("a", ',', false, &v), -1);	// destroyed vector
}

// Works in place, one character for one character, so the length does not change.
TEST(ReplaceChar, ReplacesEveryOccurrence)
{
	char buf[] = "a.b.c";
	EXPECT_EQ(kest_replaceChar(buf, '.', ':'), 0);
	EXPECT_STREQ(buf, "a:b:c");
	EXPECT_EQ(kest_replaceChar(nullptr, '.', ':'), -1);
}

TEST(ReplaceString, CopiesWithReplacements)
{
	// Matches are taken from left to right without overlap, so "aaaa" holds "aa" twice. If the
	// result does not fit, the call returns -1 but still leaves a terminated beginning:
	// "a<->b<->c" has nine characters, and size 8 keeps seven of them.
	struct Case {
		const char *text, *filter, *repl;
		int size;
		int rc;
		const char *out;
	} const cases[] = {
		{"a-b-c", "-", "+", 32, 0, "a+b+c"},
		{"a-b-c", "-", "", 32, 0, "abc"},
		{"a-b-c", "-", "<->", 32, 0, "a<->b<->c"},
		{"aaaa", "aa", "b", 32, 0, "bb"},
		{"no match", "xyz", "q", 32, 0, "no match"},
		{"abc", "", "x", 32, 0, "abc"},	// empty filter matches nothing
		{"a-b-c", "-", "<->", 8, -1, "a<->b<-"},	// cut to size - 1
		{"abc", "b", "bb", 5, 0, "abbc"},	// exactly fits
		{"abc", "b", "bbb", 5, -1, "abbb"},
	};
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	for (const Case &c : cases) {
		char dest[64];
		// The marker behind the stated size shows any byte written too far; dest is larger than
		// each size in the table, so looking there is valid.
		memset(dest, 'X', sizeof(dest));
		EXPECT_EQ(kest_copyAndReplaceString(c.text, c.filter, c.repl, dest, c.size), c.rc)
			<< c.text << " " << c.filter;
		EXPECT_STREQ(dest, c.out);
		EXPECT_EQ(dest[c.size], 'X') << "wrote past destSize";
	}
	EXPECT_TRUE(log.contains("kest_copyAndReplaceString: Zielbuffer zu klein: filter=- replace=<-> "
				 "destSize=8 text=a-b-c"))
		<< log.text();
}

// Source and destination may be the same buffer even when the text grows, so the replacement must
// not overwrite input it has yet to read. The last replacement would need 25 characters; 15 of
// them and the terminator fill the 16 bytes.
TEST(ReplaceString, InPlaceAndBadArguments)
{
	char buf[16] = "x=1;y=2";
	EXPECT_EQ(kest_replaceString(buf, sizeof(buf), "=", " = "), 0);
	EXPECT_STREQ(buf, "x = 1;y = 2");
	EXPECT_EQ(kest_replaceString(buf, sizeof(buf), " = ", "=="), 0);
	EXPECT_STREQ(buf, "x==1;y==2");
	EXPECT_EQ(kest_replaceString(buf, sizeof(buf), "=", "====="), -1);
	EXPECT_STREQ(buf, "x==========1;y=");

	// A refused call empties the destination if it can, so that stale text is not taken for a
	// result. The old text is put back before each further call to make that visible.
	char dest[8] = "stale";
	EXPECT_EQ(kest_copyAndReplaceString(nullptr, "a", "b", dest, sizeof(dest)), -1);
	EXPECT_STREQ(dest, "");
	strcpy(dest, "stale");
	EXPECT_EQ(kest_copyAndReplaceString("abc", nullptr, "b", dest, sizeof(dest)), -1);
	EXPECT_STREQ(dest, "");
	strcpy(dest, "stale");
	EXPECT_EQ(kest_copyAndReplaceString("abc", "a", nullptr, dest, sizeof(dest)), -1);
	EXPECT_STREQ(dest, "");
	strcpy(dest, "stale");
	EXPECT_EQ(kest_copyAndReplaceString("abc", "a", "b", dest, 0), -1);
	EXPECT_STREQ(dest, "stale");	// zero size: not touched
	EXPECT_EQ(kest_copyAndReplaceString("abc", "a", "b", nullptr, 8), -1);
	// dest == text with a missing filter: the text stays as it is.
	char self[8] = "keep";
	EXPECT_EQ(kest_copyAndReplaceString(self, nullptr, "b", self, sizeof(self)), -1);
	EXPECT_STREQ(self, "keep");
}

// ---- MAC addresses, hexadecimal ---------------------------------------------------

TEST(StringToMac, TwelveOrSeventeenCharacters)
{
	// Twelve characters get colons inserted; with seventeen, whatever stands at the separator
	// positions becomes a colon. The full result needs 18 bytes with its terminator. Shorter texts
	// of another length are copied unchanged, cut to len, and reported with -1, so the destination
	// alone does not tell success from failure.
	struct Case {
		const char *in;
		int len;
		int rc;
		const char *out;
	} const cases[] = {
		{"0011aabbccdd", 18, 0, "00:11:aa:bb:cc:dd"},
		{"00-11-AA-BB-CC-DD", 18, 0, "00:11:AA:BB:CC:DD"},
		{"00 11.aa:bb-cc_dd", 18, 0, "00:11:aa:bb:cc:dd"},	// any separators
		{"0011aabbccdd", 6, 0, "00:11"},			// cut to len
		{"zz11aabbccdd", 18, 0, "zz:11:aa:bb:cc:dd"},	// not validated
		{"0011aabbcc", 18, -1, "0011aabbcc"},		// other length: copied
		{"0011aabbccddee", 6, -1, "0011a"},
		{"", 18, -1, ""},
	};
	for (const Case &c : cases) {
		char dest[32];
		memset(dest, 'X', sizeof(dest));
		EXPECT_EQ(kest_string_to_mac(dest, c.in, c.len), c.rc) << c.in;
		EXPECT_STREQ(dest, c.out) << c.in;
		// The byte directly behind the stated length must still hold the marker.
		EXPECT_EQ(dest[c.len], 'X');
	}
	char dest[32] = "untouched";
	EXPECT_EQ(kest_string_to_mac(dest, "00:11:22:33:44:55:6", sizeof(dest)), -1);
	EXPECT_STREQ(dest, "untouched");	// longer than 17: nothing written
	EXPECT_EQ(kest_string_to_mac(dest, nullptr, sizeof(dest)), -1);
	EXPECT_EQ(kest_string_to_mac(nullptr, "0011aabbccdd", 18), -1);
	EXPECT_EQ(kest_string_to_mac(dest, "0011aabbccdd", 0), -1);
	EXPECT_STREQ(dest, "untouched");
}

// Finds twelve hexadecimal digits in a row or six pairs joined by one and the same separator. The
// address must stand alone: a longer run or a seventh pair disqualifies it. Separators and letter
// case are returned as found, and a failure empties the destination.
TEST(FindMac, InsideLongerTexts)
{
	struct Case {
		const char *in;
		int rc;
		const char *out;
	} const cases[] = {
		{"HWaddr 00:11:22:aa:bb:cc  inet", 0, "00:11:22:aa:bb:cc"},
		{"mac=00-11-22-AA-BB-CC;", 0, "00-11-22-AA-BB-CC"},
		{"serial 001122aabbcc end", 0, "001122aabbcc"},
		{"001122aabbcc", 0, "001122aabbcc"},
		{"0011223344556677 too long a run", -1, ""},
		{"00:11:22:33:44:55:66 seven pairs", -1, ""},
		{"00:11-22:33:44:55 mixed separators", -1, ""},
		{"short 00:11:22", -1, ""},
		{"", -1, ""},
	};
	for (const Case &c : cases) {
		char dest[32] = "stale";
		EXPECT_EQ(kest_find_mac_in_string(dest, c.in, sizeof(dest)), c.rc) << c.in;
		EXPECT_STREQ(dest, c.out) << c.in;
	}
	// Cutting to the buffer size is not an error here: five characters arrive and the result is
	// still 0.
	char small[6];
	EXPECT_EQ(kest_find_mac_in_string(small, "x 00:11:22:aa:bb:cc", sizeof(small)), 0);
	EXPECT_STREQ(small, "00:11");
	EXPECT_EQ(kest_find_mac_in_string(nullptr, "001122aabbcc", 8), -1);
}

// Each byte takes three characters, two digits and a blank, and is written only while at least six
// bytes of room remain. With less room left and bytes outstanding, dots fill all but the
// terminator: size 17 leaves 5 after four bytes, hence four dots. Five bytes therefore need size
// 18, although their text and terminator take 16.
TEST(Hex, ByteArrayToHexStringStopsWithDots)
{
	const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x12};
	char big[64];
	EXPECT_STREQ(kest_byteArrayToHexString(big, sizeof(big), bytes, 5), "00 7f 80 ff 12 ");
	struct Case {
		int len;
		const char *out;
	} const cases[] = {
		{1, ""},
		{4, "..."},
		{6, "00 .."},	// room 6: one byte, then room 3 is "5 or fewer"
		{9, "00 7f .."},
		{10, "00 7f ..."},
		{17, "00 7f 80 ff ...."},
		{18, "00 7f 80 ff 12 "},
	};
	for (const Case &c : cases) {
		char buf[32];
		memset(buf, 'X', sizeof(buf));
		EXPECT_STREQ(kest_byteArrayToHexString(buf, c.len, bytes, 5), c.out) << c.len;
		EXPECT_EQ(buf[c.len], 'X');
	}
	// Size 0 leaves no room for a terminator, so the buffer is not written.
	char untouched[4] = "abc";
	kest_byteArrayToHexString(untouched, 0, bytes, 5);
	EXPECT_STREQ(untouched, "abc");
}

// Four bytes need eight digits and a terminator. No separators are written, and the digits come
// out in lower case, while reading accepts both cases.
TEST(Hex, BytesToHexAndBack)
{
	const uint8_t bytes[] = {0xde, 0xad, 0x00, 0x0f};
	char hex[9];
	EXPECT_STREQ(kest_bytesHexString(bytes, 4, hex), "dead000f");
	uint8_t back[4] = {};
	EXPECT_EQ(kest_hexStringToBytes("dead000f", back), 4);
	EXPECT_EQ(memcmp(back, bytes, 4), 0);
	// With an odd number of digits the last one stands alone as the low half of its byte: "b"
	// gives 0x0b.
	uint8_t odd[3] = {};
	EXPECT_EQ(kest_hexStringToBytes("A1b", odd), 2);	// (3 + 1) / 2
	EXPECT_EQ(odd[0], 0xa1);
	EXPECT_EQ(odd[1], 0x0b);
	// Characters that are not digits count towards the length but do not shift the value: "5q"
	// gives 0x05, not 0x50. The call still returns 2, so bad input is not reported.
	uint8_t junk[2] = {0xff, 0xff};
	EXPECT_EQ(kest_hexStringToBytes("zz5q", junk), 2);
	EXPECT_EQ(junk[0], 0x00);
	EXPECT_EQ(junk[1], 0x05);
	EXPECT_EQ(kest_hexStringToBytes(nullptr, junk), -1);
}

// ---- tests, case ---------------------------------------------------------------------

TEST(StartsEnds, FirstOccurrenceDecidesTheEnd)
{
	// A suffix matches only if its first occurrence reaches the end of the text: in "a.bin.bin"
	// the search stops at the first ".bin", which is followed by more. An empty prefix matches,
	// and a null argument on either side gives false.
	EXPECT_TRUE(kest_stringStartsWith("eth.phone", "eth"));
	EXPECT_TRUE(kest_stringStartsWith("eth", ""));
	EXPECT_FALSE(kest_stringStartsWith("et", "eth"));
	EXPECT_FALSE(kest_stringStartsWith(nullptr, "a"));
	EXPECT_FALSE(kest_stringStartsWith("a", nullptr));
	EXPECT_TRUE(kest_stringEndsWith("image.bin", ".bin"));
	EXPECT_FALSE(kest_stringEndsWith("image.bin.old", ".bin"));
	EXPECT_FALSE(kest_stringEndsWith("a.bin.bin", ".bin"));	// first occurrence is in the middle
	EXPECT_FALSE(kest_stringEndsWith("bin", ".bin"));
	EXPECT_FALSE(kest_stringEndsWith(nullptr, "a"));
	EXPECT_FALSE(kest_stringEndsWith("a", nullptr));
}

// Conversion happens in the caller's buffer, and null is accepted. The unchanged byte 0xc4 depends
// on the C locale.
TEST(Case, InPlace)
{
	char buf[] = "MiXed 123 \xc4";
	toLowerCaseString(buf);
	EXPECT_STREQ(buf, "mixed 123 \xc4");	// C locale: bytes above 0x7f stay
	toUpperCaseString(buf);
	EXPECT_STREQ(buf, "MIXED 123 \xc4");
	toLowerCaseString(nullptr);
	toUpperCaseString(nullptr);
}

// ---- base64 ----------------------------------------------------------------------------

TEST(Base64, EncodesLikeRfc4648)
{
	// The return value is the text length without the terminator, while KEST_BASE64_ENCODED_SIZE
	// includes it. One or two remaining bytes are padded with "=" to a group of four.
	struct Case {
		const char *in, *out;
	} const cases[] = {
		{"", ""},	      {"f", "Zg=="},	     {"fo", "Zm8="},	     {"foo", "Zm9v"},
		{"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
	};
	for (const Case &c : cases) {
		char buf[16];
		size_t n = strlen(c.in);
		EXPECT_EQ(kest_base64Encode(c.in, n, buf, KEST_BASE64_ENCODED_SIZE(n), false),
			  static_cast<int>(strlen(c.out)));
		EXPECT_STREQ(buf, c.out);
	}
	// 256 bytes make 85 full groups and one remaining byte, so 86 * 4 = 344 characters, the last
	// two being padding. Running through all byte values brings "+" and "/" into the result as
	// well.
	uint8_t all[256];
	for (int i = 0; i < 256; ++i)
		all[i] = static_cast<uint8_t>(i);
	char out[400];
	EXPECT_EQ(kest_base64Encode(all, sizeof(all), out, sizeof(out), false), 344);
	EXPECT_STREQ(out,
		     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
		     "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9"
		     "fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8"
		     "vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
		     "/P3+/w==");
	EXPECT_EQ(strchr(out, '='), out + 342);	// padding only in the last group
}

// The three bytes split into the six-bit values 62, 63, 63, 62, exactly the two places where the
// alphabets differ. Decoding with the wrong alphabet still returns 3 but yields zeros, so both
// sides must agree on the flag.
TEST(Base64, FilenameSafeAlphabet)
{
	const uint8_t in[] = {0xfb, 0xff, 0xfe};
	char buf[8];
	kest_base64Encode(in, 3, buf, sizeof(buf), false);
	EXPECT_STREQ(buf, "+//+");
	kest_base64Encode(in, 3, buf, sizeof(buf), true);
	EXPECT_STREQ(buf, "-__-");
	uint8_t back[4];
	EXPECT_EQ(kest_base64Decode("-__-", back, sizeof(back), true), 3);
	EXPECT_EQ(memcmp(back, in, 3), 0);
	EXPECT_EQ(kest_base64Decode("-__-", back, sizeof(back), false), 3);	// junk counts as 0
	EXPECT_EQ(back[0], 0x00);
}

// Six bytes become eight characters plus terminator, so size 8 is refused before anything is
// written. Even an empty input needs one byte for the terminator.
TEST(Base64, EncodeRefusesSmallBuffers)
{
	char buf[9];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(kest_base64Encode("foobar", 6, buf, 8, false), -1);	// needs 9
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(kest_base64Encode("foobar", 6, buf, 9, false), 8);
	EXPECT_EQ(kest_base64Encode(nullptr, 6, buf, 9, false), -1);
	EXPECT_EQ(kest_base64Encode("foobar", 6, nullptr, 9, false), -1);
	EXPECT_EQ(kest_base64Encode("", 0, buf, 0, false), -1);
	// Computing the encoded size for this length would wrap around; the refusal must come before
	// the input is read, as "x" is only two bytes long.
	EXPECT_EQ(kest_base64Encode("x", SIZE_MAX, buf, SIZE_MAX, false), -1);	// size overflow
}

TEST(Base64, RoundTripsEveryLength)
{
	// The fixed seed gives the same bytes in each run, so a failing length can be reproduced.
	std::mt19937 rng(7);
	for (size_t n = 0; n < 200; ++n) {
		std::vector<uint8_t> in(n);
		for (auto &b : in)
			b = static_cast<uint8_t>(rng());
		in.reserve(1);	// data() must not be null for n == 0
		std::vector<char> enc(KEST_BASE64_ENCODED_SIZE(n));
		ASSERT_GE(kest_base64Encode(in.data(), n, enc.data(), enc.size(), n % 2 == 0), 0);
		EXPECT_EQ(kest_getBase64DecodeStrLen(enc.data()), n);
		// Decoding writes whole groups of three and a terminator, and returns the group size with
		// padding counted: four input bytes come back as 6. The true length has to come from
		// kest_getBase64DecodeStrLen.
		std::vector<uint8_t> dec((n + 2) / 3 * 3 + 1);
		ASSERT_EQ(kest_base64Decode(enc.data(), dec.data(), dec.size(), n % 2 == 0),
			  static_cast<int>((n + 2) / 3 * 3));
		EXPECT_EQ(std::vector<uint8_t>(dec.begin(), dec.begin() + static_cast<long>(n)), in) << n;
		EXPECT_EQ(dec[(n + 2) / 3 * 3], 0);	// terminated behind the last group
	}
}

// Decoding is lenient about content and strict about room. The result therefore says nothing about
// whether the input was valid base64.
TEST(Base64, DecodeJunkAndShortGroups)
{
	uint8_t buf[8];
	memset(buf, 0xAA, sizeof(buf));
	// A last incomplete group is completed with zeros: "Zm8" is "fo".
	EXPECT_EQ(kest_base64Decode("Zm8", buf, sizeof(buf), false), 3);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "fo");
	EXPECT_EQ(kest_base64Decode("", buf, sizeof(buf), false), 0);
	EXPECT_EQ(buf[0], 0);
	// "=" and unknown characters count as 0.
	EXPECT_EQ(kest_base64Decode("*!Zg", buf, sizeof(buf), false), 3);
	EXPECT_EQ(buf[0], 0x00);
	EXPECT_EQ(buf[1], 0x06);
	EXPECT_EQ(buf[2], 0x60);
	// Too small: ((8 + 3) / 4) * 3 = 6 must be below the size.
	memset(buf, 0xAA, sizeof(buf));
	EXPECT_EQ(kest_base64Decode("Zm9vYmFy", buf, 6, false), -1);
	EXPECT_EQ(buf[0], 0xAA);
	EXPECT_EQ(kest_base64Decode("Zm9vYmFy", buf, 7, false), 6);
	EXPECT_EQ(kest_base64Decode(nullptr, buf, 7, false), -1);
	EXPECT_EQ(kest_base64Decode("Zm9v", nullptr, 7, false), -1);
}

TEST(Base64, DecodedLength)
{
	// Counts the characters before the padding, times three, divided by four and rounded down: six
	// characters give 4 and a single one gives 0. Missing padding does not matter.
	struct Case {
		const char *in;
		size_t len;
	} const cases[] = {
		{"", 0}, {"Zg==", 1}, {"Zm8=", 2}, {"Zm9v", 3}, {"Zm9vYg", 4}, {"Zm9vYmE=", 5}, {"Z", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kest_getBase64DecodeStrLen(c.in), c.len) << c.in;
	EXPECT_EQ(kest_getBase64DecodeStrLen(nullptr), 0U);
}

// ---- quoted-printable and Latin-1 --------------------------------------------------------

TEST(QuotedPrintable, Encode)
{
	// The first flag escapes every character and the second one blanks as well. Without flags, the
	// escape character itself and bytes such as 0xe4 are still replaced, or the text could not be
	// decoded again. Callers must use the returned pointer: after a refusal it is an empty
	// constant and the buffer holds no result.
	char buf[64];
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, sizeof(buf), '=', false, false, "a=b c\xe4"),
		     "a=3Db c=E4");
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, sizeof(buf), '=', false, true, "a b"), "a=20b");
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, sizeof(buf), '%', true, false, "Az"), "%41%7A");
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, sizeof(buf), '%', false, false, "100%"), "100%25");
	// 3 * 4 + 1 = 13 bytes are needed even when nothing is escaped.
	const char *r = encode_str_to_quoted_printable(buf, 12, '=', false, false, "abcd");
	EXPECT_STREQ(r, "");
	EXPECT_NE(r, buf);	// the constant, buf untouched
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, 13, '=', true, false, "abcd"), "=61=62=63=64");
	EXPECT_STREQ(encode_str_to_quoted_printable(nullptr, 10, '=', false, false, "a"), "");
	EXPECT_STREQ(encode_str_to_quoted_printable(buf, 10, '=', false, false, nullptr), "");
}

// Every character is escaped, even plain letters. The frame takes 15 characters in front and 2
// behind, so with the terminator the need is 18 + 3 per character: 24 for "ab", 27 for "abc".
TEST(QuotedPrintable, EncodeHeader)
{
	char buf[64];
	EXPECT_STREQ(encode_iso8859_1_str_to_quoted_printable_hdr(buf, sizeof(buf), '=', "M\xfcller"),
		     "=?ISO-8859-1?Q?=4D=FC=6C=6C=65=72?=");
	EXPECT_STREQ(encode_iso8859_1_str_to_quoted_printable_hdr(buf, 24, '=', "ab"), "=?ISO-8859-1?Q?=61=62?=");
	EXPECT_STREQ(encode_iso8859_1_str_to_quoted_printable_hdr(buf, 26, '=', "abc"), "");	// needs 27
	EXPECT_STREQ(encode_iso8859_1_str_to_quoted_printable_hdr(buf, 18, '=', ""), "=?ISO-8859-1?Q?" "?=");
}

TEST(Latin1ToEntities, ReplacesUmlauts)
{
	// The output consists of HTML character entities, not UTF-8 byte sequences. Other characters
	// pass through unchanged.
	char buf[64];
	EXPECT_STREQ(encode_iso8859_1_str_to_utf8(buf, sizeof(buf), "\xc4\xd6\xdc\xe4\xf6\xfc"),
		     "&Auml;&Ouml;&Uuml;&auml;&ouml;&uuml;");
	EXPECT_STREQ(encode_iso8859_1_str_to_utf8(buf, sizeof(buf), "Stra\xdf" "e"), "Stra&szlig;e");
	EXPECT_STREQ(encode_iso8859_1_str_to_utf8(buf, 6, "ab"), "");	// below 6 * 2 + 1
	// "&szlig;" is longer than six bytes per character: refused instead of
	// written past the buffer.
	char exact[7];
	// One character passes the rule of 6 * 1 + 1 = 7 bytes, but "&szlig;" needs 8 with its
	// terminator, so the real length has to be checked as well.
	memset(exact, 'X', sizeof(exact));
	const char *r = encode_iso8859_1_str_to_utf8(exact, sizeof(exact), "\xdf");
	EXPECT_STREQ(r, "");
	EXPECT_EQ(exact[0], 'X');
	char enough[8];
	EXPECT_STREQ(encode_iso8859_1_str_to_utf8(enough, sizeof(enough), "\xdf"), "&szlig;");
}

TEST(QuotedPrintable, Decode)
{
	// An escape needs two hexadecimal digits in either case; otherwise the "=" stays in the text.
	// In front of a line break, or at the very end, it disappears together with the break. In
	// "==41" the first "=" has no digits behind it and stays, and the second one starts "=41". A
	// decoded carriage return ends the text, so "gone" is lost.
	struct Case {
		const char *in, *out;
	} const cases[] = {
		{"a=3Db", "a=b"},
		{"=e4=E4", "\xe4\xe4"},
		{"soft=\nbreak", "softbreak"},
		{"soft=\r\nbreak", "softbreak"},
		{"soft=\n\rbreak", "softbreak"},
		{"soft=\rbreak", "softbreak"},
		{"keep=zz", "keep=zz"},
		{"half=4", "half=4"},
		{"trailing=", "trailing"},
		{"cr=0Dgone", "cr"},
		{"==41", "=A"},
		{"", ""},
	};
	for (const Case &c : cases) {
		char buf[64];
		EXPECT_STREQ(decode_quoted_printable_to_str(buf, sizeof(buf), '=', false, c.in), c.out)
			<< c.in;
	}
	char small[6];
	EXPECT_STREQ(decode_quoted_printable_to_str(small, sizeof(small), '=', false, "ab"), "");
	EXPECT_STREQ(decode_quoted_printable_to_str(small, 7, '=', false, "ab"), "ab");
	EXPECT_STREQ(decode_quoted_printable_to_str(nullptr, 7, '=', false, "ab"), "");
}

TEST(QuotedPrintable, RoundTrip)
{
	// Zero is left out because it ends a C string, and the carriage return because the decoder
	// stops at it. All other byte values must survive both ways.
	std::string all;
	for (int c = 1; c < 256; ++c) {
		if (c != '\r')
			all += static_cast<char>(c);
	}
	std::vector<char> enc(3 * all.size() + 1);
	encode_str_to_quoted_printable(enc.data(), enc.size(), '=', false, false, all.c_str());
	// The decoder asks for three times the input length plus one, although decoding does not
	// lengthen the text. A tighter buffer would give an empty result.
	std::vector<char> dec(3 * strlen(enc.data()) + 1);
	EXPECT_EQ(std::string(decode_quoted_printable_to_str(dec.data(), dec.size(), '=', false,
							      enc.data())),
		  all);
}

// ---- telephone data ------------------------------------------------------------------

TEST(CallNumber, FormatsGroups)
{
	// The first digit stands alone, then pairs follow, with the bracket closed after five digits.
	// Two more pairs come behind it, and whatever is left stays in one piece. The grouping only
	// counts digits and does not look at area codes. Five digits come back unformatted.
	char buf[32];
	EXPECT_STREQ(kestdb_convertToWellFormatedCallNumber(buf, sizeof(buf), "0891234567"),
		     "(0 89 12) 34 56 7");
	EXPECT_STREQ(kestdb_convertToWellFormatedCallNumber(buf, sizeof(buf), "004989123456789"),
		     "(0 04 98) 91 23 456789");
	EXPECT_STREQ(kestdb_convertToWellFormatedCallNumber(buf, sizeof(buf), "12345"), "12345");
	char small[8];
	// Eight bytes keep the first seven characters of the formatted number, without a sign that it
	// was cut.
	EXPECT_STREQ(kestdb_convertToWellFormatedCallNumber(small, sizeof(small), "0891234567"), "(0 89 1");
	EXPECT_EQ(kestdb_convertToWellFormatedCallNumber(nullptr, 8, "1"), nullptr);
	// Source and destination may be the same buffer, although the formatted text is longer than
	// the number.
	char self[32] = "0891234567";
	EXPECT_STREQ(kestdb_convertToWellFormatedCallNumber(self, sizeof(self), self), "(0 89 12) 34 56 7");
}

// Divides by 60 and rounds to three decimals: 0.08 gives 0.00133 and so 0.001, while 0.09 gives
// 0.0015 and is rounded up to 0.002. Blanks around the number are accepted. A third decimal, a
// minus sign or trailing letters are refused, and the refusal empties the buffer so that no old
// price remains.
TEST(Price, PerMinuteToPerSecond)
{
	struct Case {
		const char *in;
		int rc;
		const char *out;
	} const cases[] = {
		{"0.60", 0, "0.010"}, {"6", 0, "0.100"},  {"0.08", 0, "0.001"}, {"1.5", 0, "0.025"},
		{"0.09", 0, "0.002"}, {"12.34", 0, "0.206"}, {" 0.60 ", 0, "0.010"},
		{"abc", -1, ""},      {"1.234", -1, ""},  {"-1.00", -1, ""},   {"1.2x", -1, ""},
	};
	for (const Case &c : cases) {
		char buf[16] = "stale";
		EXPECT_EQ(kestdb_calcPricePerMinIntoPricePerSec(buf, sizeof(buf), c.in), c.rc) << c.in;
		EXPECT_STREQ(buf, c.out) << c.in;
	}
	EXPECT_EQ(kestdb_calcPricePerMinIntoPricePerSec(nullptr, 4, "1"), -1);
}

}  // namespace
