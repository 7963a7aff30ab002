/*
 * Checks the UTF-8 helpers for decoding, umlaut folding, repair, tail trimming, comparison,
 * searching and classification. Most tests walk a table of byte strings with the expected result
 * and, where the helper logs, the expected message. Helpers that change text in place get a
 * writable std::string copy, because the table entries are literals. Characters are handled as
 * their raw bytes packed into one integer, and the folding and comparison cases build on that
 * form.
 */
#include "kest_utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kest_log_capture.h"

namespace {

TEST(Utf8Char, LengthAndPackedValue)
{
	// The value is the bytes shifted together, not the code point: Ä is 0xC384, not 0xC4. The
	// length counts the bytes taken, and a broken sequence yields the part that was well formed.
	// Literals such as "\xc3" "A" are split because a hex escape would otherwise swallow the A as
	// another digit.
	struct Case {
		const char *in;
		int len;
		uint32_t value;
	} const cases[] = {
		{"A", 1, 0x41},
		{"\xc3\x84", 2, 0xC384},		// Ä
		{"\xe2\x82\xac", 3, 0xE282AC},		// €
		{"\xf0\x9f\x98\x80", 4, 0xF09F9880},	// 😀
		{"\xc3", 1, 0xC3},			// lead byte at the end
		{"\xc3" "A", 1, 0xC3},			// first continuation wrong
		{"\xe2\x82" "A", 2, 0xE282},		// second one wrong: what was found
		{"\xf0\x9f\x98", 3, 0xF09F98},
		{"\x84", 1, 0x84},			// stray continuation byte
		{"\xf8\x80", 1, 0xF8},			// above 0xF7: a byte of its own
		{"\xc3\x84\x84", 2, 0xC384},		// takes only what the lead calls for
		{"", 1, 0},
	};
	for (const Case &c : cases) {
		// Preset to a value no case expects, so a call that leaves the output unwritten fails,
		// even for the empty string where 0 is wanted.
		uint32_t v = 0xdeadbeef;
		EXPECT_EQ(kest_get_utf8_int(c.in, &v), c.len) << c.in;
		EXPECT_EQ(v, c.value) << c.in;
	}
	EXPECT_EQ(kest_get_utf8_int(nullptr, nullptr), 0);
	// The output pointer is optional; the length is still returned.
	EXPECT_EQ(kest_get_utf8_int("\xc3\xa4", nullptr), 2);
}

TEST(Utf8Fold, UmlautTable)
{
	// Input is the packed form from kest_get_utf8_int. Characters outside the umlaut set come back
	// unchanged, as é (0xC3A9) does, and ß gives a single s.
	struct Case {
		uint32_t in, out;
	} const cases[] = {
		{0xC384, 'A'}, {0xC396, 'O'}, {0xC39C, 'U'}, {0xC39F, 's'}, {0xC3A4, 'a'},
		{0xC3B6, 'o'}, {0xC3BC, 'u'}, {0xC3A9, 0xC3A9}, {'x', 'x'}, {0, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kest_getPreviousSingleByteChar(c.in), c.out) << std::hex << c.in;
}

TEST(Utf8Check, ValidTextIsUnchanged)
{
	// Captures down to extended debug, so the empty log expected below also rules out low-level
	// messages.
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	const char *valid[] = {"", "plain", "\xc3\xa4", "Gr\xc3\xbc\xc3\x9f\x65", "\xe2\x82\xac 5"};
	for (const char *v : valid) {
		std::string s = v;
		EXPECT_FALSE(kest_check_utf8(s.data())) << v;
		EXPECT_EQ(s, v);
	}
	EXPECT_EQ(log.text(), "");
	EXPECT_FALSE(kest_check_utf8(nullptr));
}

TEST(Utf8Check, RepairsEveryBrokenByte)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	// Each broken byte becomes one question mark, so the length never changes. In e2 82 41 the
	// lead and its good continuation are both replaced once the third byte fails, while the A
	// itself survives. A reported byte of 0x0 is the terminator met inside a character.
	struct Case {
		const char *in, *out, *line;
	} const cases[] = {
		{"\xc3" "A", "?A", "UTF-8 error: illegal continuation byte 0x41 at position 1"},
		{"ab\xc3", "ab?", "UTF-8 error: illegal continuation byte 0x0 at position 3"},
		{"\x84x", "?x", "UTF-8 error: illegal start byte 0x84 at position 0"},
		{"\xe2\x82" "A", "??A", "illegal continuation byte 0x41 at position 2"},
		{"\xe2" "AB", "?AB", "illegal continuation byte 0x41 at position 1"},
		{"\xe2\x82", "??", "illegal continuation byte 0x0 at position 2"},
		// Four-byte characters are not accepted: each byte is replaced.
		{"\xf0\x9f\x98\x80", "????", "illegal start byte 0xf0 at position 0"},
		{"a\xff", "a?", "illegal start byte 0xff at position 1"},
		{"\xc3\xa4\xa4", "\xc3\xa4?", "illegal start byte 0xa4 at position 2"},
	};
	for (const Case &c : cases) {
		// Without this, a line logged by an earlier case could satisfy the check.
		log.clear();
		std::string s = c.in;
		EXPECT_TRUE(kest_check_utf8(s.data())) << c.in;
		EXPECT_EQ(s, c.out) << c.in;
		EXPECT_TRUE(log.contains(c.line)) << c.in << "\n" << log.text();
	}
}

TEST(Utf8FixTail, CutsOnlyABrokenEnd)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	// Only the end is cut, back to the last complete character: in 61 c3 a4 a4 the surplus a4 goes
	// and ä stays. A string that begins with a continuation byte is emptied entirely, even with
	// plain text after it.
	struct Case {
		const char *in, *out, *line;
	} const cases[] = {
		{"ab\xc3", "ab", "clearing incomplete UTF-8 character (start byte 0xc3) at position 2"},
		{"a\xe2\x82", "a", "clearing incomplete UTF-8 character (start byte 0xe2) at position 1"},
		{"a\xc3\xa4\xa4", "a\xc3\xa4", "clearing invalid continuation byte 0xa4 at position 3"},
		{"ab\x84\x85", "ab", "clearing illegal UTF-8 continuation byte 0x84 at position 2"},
		{"\x84" "abc", "", "clearing initial continuation byte 0x84"},
	};
	for (const Case &c : cases) {
		log.clear();
		std::string s = c.in;
		kest_utf8_fix_tail(s.data());
		// Compared as a C string because the helper shortens the text by writing a terminator into
		// the buffer, while the std::string keeps its old size.
		EXPECT_STREQ(s.c_str(), c.out) << c.in;
		EXPECT_TRUE(log.contains(c.line)) << c.in << "\n" << log.text();
		EXPECT_TRUE(log.contains("UTF-8 string at 0x")) << log.text();
	}
	log.clear();
	const char *fine[] = {"", "abc", "a\xc3\xa4", "\xe2\x82\xac", "\xc3\xa4 x"};
	for (const char *f : fine) {
		std::string s = f;
		kest_utf8_fix_tail(s.data());
		// Comparing the whole std::string also catches a terminator written where nothing should
		// be cut.
		EXPECT_EQ(s, f);
	}
	kest_utf8_fix_tail(nullptr);
	EXPECT_EQ(log.text(), "");
}

int sign(int v)
{
	// Reduces a comparison result to -1, 0 or 1, since the table fixes only the direction and not
	// the size of the difference.
	return (v > 0) - (v < 0);
}

TEST(Utf8Compare, UmlautsFoldToTheirBaseLetters)
{
	// ß matches two s: against "Strase" it takes the one s, then meets e where the second is due,
	// and compares greater. Ä against a plain letter folds to A, so without ignore_case it sorts
	// before a (0x41 < 0x61).
	struct Case {
		const char *a, *b;
		bool ignore_case;
		int sign;
	} const cases[] = {
		{"Stra\xc3\x9f" "e", "Strasse", false, 0},
		{"Strasse", "Stra\xc3\x9f" "e", false, 0},
		{"Stra\xc3\x9f" "e", "Strase", false, 1},	// ß needs a second s
		{"Stra\xc3\x9f", "Stras", false, 1},
		{"\xc3\x84rger", "Arger", false, 0},
		{"\xc3\xa4rger", "arger", false, 0},
		{"\xc3\x84rger", "arger", false, -1},	// case matters without ignoreCase
		{"\xc3\x84rger", "arger", true, 0},
		{"\xc3\x84rger", "\xc3\xa4rger", true, 0},
		{"\xc3\x84rger", "\xc3\xa4rger", false, -1},	// packed C384 < C3A4
		{"ABC", "abc", true, 0},
		{"abc", "abd", false, -1},
		{"abc", "ab", false, 1},
		{"", "", false, 0},
		{"M\xc3\xbcller", "Mueller", false, 1},		// ü is u, then l > e
		{"STRASSE", "stra\xc3\x9f" "e", true, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sign(kest_strcmp_utf8(c.a, c.b, c.ignore_case)), c.sign) << c.a << " / " << c.b;
	// A null on either side gives -1, so swapping the arguments does not flip the sign here.
	EXPECT_EQ(kest_strcmp_utf8(nullptr, "a", false), -1);
	EXPECT_EQ(kest_strcmp_utf8("a", nullptr, true), -1);
}

TEST(Utf8Find, FirstWellFormedMultiByteCharacter)
{
	const char *s = "ab\xc3\xa4 \xe2\x82\xac";
	EXPECT_EQ(kest_findUtf8MultiByteChar(s), s + 2);
	const char *euro = "x\xe2\x82\xac";
	EXPECT_EQ(kest_findUtf8MultiByteChar(euro), euro + 1);
	const char *emoji = "\xf0\x9f\x98\x80";
	EXPECT_EQ(kest_findUtf8MultiByteChar(emoji), emoji);
	// A three-byte lead with only one continuation is not well formed.
	const char *broken = "\xe2\x82" "a\xc3\xb6";
	// The search skips e2, 82 and a, then finds ö at offset 3.
	EXPECT_EQ(kest_findUtf8MultiByteChar(broken), broken + 3);
	// A lead byte cut off by the end of the string does not count as a character.
	EXPECT_EQ(kest_findUtf8MultiByteChar("plain \xc3"), nullptr);
	EXPECT_EQ(kest_findUtf8MultiByteChar(""), nullptr);
	EXPECT_EQ(kest_findUtf8MultiByteChar(nullptr), nullptr);
}

TEST(Utf8Classify, FirstNonAsciiCharacterDecides)
{
	// Text with no complete evidence either way stays ASCII, which is why a character cut off by
	// the terminator does not make the string Latin.
	struct Case {
		const char *in;
		cs_type_e type;
	} const cases[] = {
		{"plain text", CS_TYPE_ASCII},
		{"", CS_TYPE_ASCII},
		{"M\xc3\xbcller", CS_TYPE_UTF8},
		{"M\xfcller", CS_TYPE_LATIN},		// Latin-1 ü: lead byte, no continuation
		{"x\xa0y", CS_TYPE_LATIN},		// continuation byte first
		{"\xe2\x82\xac", CS_TYPE_UTF8},
		{"ends in \xe2\x82", CS_TYPE_ASCII},	// cut inside the character
		{"\xc3\xbc then \xfc", CS_TYPE_UTF8},	// only the first one counts
	};
	for (const Case &c : cases)
		EXPECT_EQ(kest_utf8_check_str4utf8_latin(c.in), c.type) << c.in;
	// Null is classified like the empty string.
	EXPECT_EQ(kest_utf8_check_str4utf8_latin(nullptr), CS_TYPE_ASCII);
}

}  // namespace
