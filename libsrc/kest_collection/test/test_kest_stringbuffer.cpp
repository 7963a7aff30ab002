/*
 * Exercises the growable text buffer of kest_stringbuffer.h from its first allocation to the
 * handover of its text, including the refusals. The fixture tests share one buffer record, set up
 * before and freed after each test; the heap and error tests manage their own. After a successful
 * change, expect_valid compares the whole text and checks the relation between pointer, length and
 * allocated size. The error tests put a LogCapture in place before the failing calls, because a
 * refusal is judged by both its return value and its log line. They then look at the buffer again
 * to see that its previous state survived.
 */
#include "kest_stringbuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kest_log_capture.h"

namespace {

// The invariant every successful operation keeps.
void expect_valid(const kest_StringBuffer &sb, const std::string &text)
{
	// The length must stay below the allocated size, since one byte belongs to the terminator: 31
	// characters fill a 32-byte allocation. A fatal assertion in this helper leaves only the
	// helper, and the calling test goes on.
	ASSERT_NE(sb.ptr, nullptr);
	EXPECT_LT(sb.len, sb.allocedSize);
	EXPECT_EQ(sb.ptr[sb.len], '\0');
	EXPECT_EQ(std::string(sb.ptr, sb.len), text);
}

// Owns one record for the duration of a test. TearDown frees whatever the test left in it, so a
// test that takes the text out must leave the record in a state that can still be freed.
class StringBuffer : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(kest_initStringBuffer(&sb), 0); }
	void TearDown() override { kest_freeStringBuffer(&sb); }
	kest_StringBuffer sb;
};

// The first append allocates 32 bytes, and each later growth multiplies by one and a half: 32, 48,
// 72, 108, 162. The inner loop stops at len + 1 == allocedSize, for example 31 characters plus
// terminator in 32 bytes. The next byte would need 33, so the size moves to 48.
TEST_F(StringBuffer, GrowsByOneAndAHalfFromThirtyTwo)
{
	EXPECT_EQ(sb.ptr, nullptr);
	EXPECT_EQ(sb.allocedSize, 0U);
	EXPECT_EQ(kest_getStringBuffer(&sb), nullptr);

	ASSERT_EQ(kest_appendToStringBuffer(&sb, "x", 1), 0);
	EXPECT_EQ(sb.allocedSize, 32U);
	std::string expected = "x";
	const uint32_t sizes[] = {48, 72, 108, 162};
	for (uint32_t want : sizes) {
		// Fill up to exactly the current size, then one more byte grows it.
		while (sb.len + 1 < sb.allocedSize) {
			ASSERT_EQ(kest_appendToStringBuffer(&sb, "y", 1), 0);
			expected += 'y';
		}
		// Kept only for the failure message, which then names the size that failed to grow as
		// expected.
		uint32_t before = sb.allocedSize;
		ASSERT_EQ(kest_appendToStringBuffer(&sb, "z", 1), 0);
		expected += 'z';
		EXPECT_EQ(sb.allocedSize, want) << "after " << before;
	}
	expect_valid(sb, expected);
	EXPECT_EQ(kest_getStringBufferLength(&sb), expected.size());
}

// When the need exceeds the regular growth step, the need decides: 1000 characters plus terminator
// give 1001. The next append needs only 1002, so the factor wins again and 1001 * 3 / 2 is cut to
// 1501.
TEST_F(StringBuffer, LargeAppendAllocatesExactlyWhatIsNeeded)
{
	std::string big(1000, 'a');
	ASSERT_EQ(kest_appendWholeStringToStringBuffer(&sb, big.c_str()), 0);
	EXPECT_EQ(sb.allocedSize, 1001U);
	ASSERT_EQ(kest_appendWholeStringToStringBuffer(&sb, "b"), 0);
	EXPECT_EQ(sb.allocedSize, 1501U);
	expect_valid(sb, big + "b");
}

// Zero bytes may be appended without changing the text. The loop then doubles "abc" five times,
// from 3 to 96 characters, which is 32 copies. At 24 + 24 + 1 = 49 bytes the 32-byte block is
// outgrown while the source still points into it, so the append has to find its source again after
// the block moves.
TEST_F(StringBuffer, AppendTakesExactlyLenBytes)
{
	ASSERT_EQ(kest_appendToStringBuffer(&sb, "abcdef", 3), 0);
	ASSERT_EQ(kest_appendToStringBuffer(&sb, "\0zz", 0), 0);
	expect_valid(sb, "abc");
	// A piece of the buffer's own text, while the append reallocates.
	for (int i = 0; i < 5; ++i)
		ASSERT_EQ(kest_appendToStringBuffer(&sb, sb.ptr, sb.len), 0);
	std::string expected;
	for (int i = 0; i < 32; ++i)
		expected += "abc";
	expect_valid(sb, expected);
}

// Each print continues behind the existing text. The value 2.25 is an exact tie, so one decimal
// gives 2.2, padded with zeros to width five. The 302 characters of the last print need far more
// than the first allocation, so growth during formatting is covered too.
TEST_F(StringBuffer, PrintAppendsFormattedText)
{
	ASSERT_EQ(kest_printToStringBuffer(&sb, "%s: %d", "key", 42), 0);
	ASSERT_EQ(kest_printToStringBuffer(&sb, "/%05.1f", 2.25), 0);
	expect_valid(sb, "key: 42/002.2");
	std::string big(300, 'q');
	ASSERT_EQ(kest_printToStringBuffer(&sb, "[%s]", big.c_str()), 0);
	expect_valid(sb, "key: 42/002.2[" + big + "]");
}

// Printing nothing still leaves a terminated empty text in the first 32-byte block, whereas a
// freshly initialised record has a null pointer.
TEST_F(StringBuffer, EmptyPrintStillAllocatesATerminatedText)
{
	ASSERT_EQ(kest_printToStringBuffer(&sb, "%s", ""), 0);
	EXPECT_EQ(sb.allocedSize, 32U);
	expect_valid(sb, "");
}

// Truncating can only shorten: limits of 50 and 11 leave the 11 characters alone, and 5 cuts them.
// Clearing drops the text but keeps the allocation for reuse.
TEST_F(StringBuffer, TruncateClearSet)
{
	ASSERT_EQ(kest_setStringBuffer(&sb, "hello world"), 0);
	uint32_t alloced = sb.allocedSize;
	EXPECT_EQ(kest_truncateStringBuffer(&sb, 50), 0);
	expect_valid(sb, "hello world");
	EXPECT_EQ(kest_truncateStringBuffer(&sb, 11), 0);
	expect_valid(sb, "hello world");
	EXPECT_EQ(kest_truncateStringBuffer(&sb, 5), 0);
	expect_valid(sb, "hello");
	EXPECT_EQ(kest_clearStringBuffer(&sb), 0);
	expect_valid(sb, "");
	EXPECT_EQ(sb.allocedSize, alloced);

	ASSERT_EQ(kest_setStringBuffer(&sb, "second"), 0);
	expect_valid(sb, "second");
	// Setting the buffer from its own text (the tail of it) is safe.
	ASSERT_EQ(kest_setStringBuffer(&sb, sb.ptr + 3), 0);
	expect_valid(sb, "ond");

	// On a record without any allocation, truncate and clear succeed and do not allocate. The
	// pointer stays null, so there is nothing to free here.
	kest_StringBuffer fresh;
	ASSERT_EQ(kest_initStringBuffer(&fresh), 0);
	EXPECT_EQ(kest_truncateStringBuffer(&fresh, 0), 0);
	EXPECT_EQ(kest_clearStringBuffer(&fresh), 0);
	EXPECT_EQ(fresh.ptr, nullptr);
}

// Ownership of the text passes to the caller, who releases it with free(). The record is reset to
// null and zero, otherwise TearDown would free the same block a second time.
TEST_F(StringBuffer, ExtractHandsOverTheText)
{
	ASSERT_EQ(kest_setStringBuffer(&sb, "owned"), 0);
	char *text = kestStringBuffer_ExtractString(&sb);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "owned");
	free(text);
	EXPECT_EQ(sb.ptr, nullptr);
	EXPECT_EQ(sb.len, 0U);
	EXPECT_EQ(sb.allocedSize, 0U);
	// The record is reusable.
	ASSERT_EQ(kest_appendWholeStringToStringBuffer(&sb, "again"), 0);
	expect_valid(sb, "again");
}

// A requested size is taken as it is, without rounding up to 32, and already holds an empty
// terminated text. With size 0 only the record exists and its text pointer is null.
TEST(StringBufferHeap, NewPreallocatesAndDeleteFrees)
{
	kest_StringBuffer *sb = kestStringBuffer_New(100);
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(sb->allocedSize, 100U);
	expect_valid(*sb, "");
	ASSERT_EQ(kest_appendWholeStringToStringBuffer(sb, "abc"), 0);
	kestStringBuffer_Delete(sb);	// ASan reports a leak if the text stays

	kest_StringBuffer *empty = kestStringBuffer_New(0);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->ptr, nullptr);
	kestStringBuffer_Delete(empty);
}

TEST(StringBufferErrors, NullArgumentsAreLoggedAndRefused)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	kest_StringBuffer sb;
	ASSERT_EQ(kest_initStringBuffer(&sb), 0);
	// The calls sit in the initialisers, so all of them have run by the time the loop starts and
	// the log already holds every line that is looked up. The text "(nil)" is how glibc prints a
	// null pointer with %p.
	struct Case {
		int rc;
		const char *line;
	} const cases[] = {
		{kest_initStringBuffer(nullptr), "kest_initStringBufferPreAlloc: sb==NULL"},
		{kest_appendToStringBuffer(nullptr, "a", 1),
		 "kest_appendToStringBuffer: sb=(nil) stringToAppend=a"},
		{kest_appendToStringBuffer(&sb, nullptr, 1), "stringToAppend=(null)"},
		{kest_appendWholeStringToStringBuffer(&sb, nullptr),
		 "kest_appendWholeStringToStringBuffer: sb="},
		{kest_printToStringBuffer(nullptr, "%d", 1), "kest_printToStringBuffer: sb=(nil) format=%d"},
		{kest_truncateStringBuffer(nullptr, 1), "kest_truncateStringBuffer: sb=(nil)"},
		{kest_clearStringBuffer(nullptr), "kest_clearStringBuffer: sb=(nil)"},
		{kest_setStringBuffer(&sb, nullptr), "kest_setStringBuffer: sb="},
		{kestStringBuffer_EnsureSize(nullptr, 4), "kestStringBuffer_EnsureSize: sb==NULL"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.rc, -1) << c.line;
		EXPECT_TRUE(log.contains(c.line)) << c.line << "\n" << log.text();
	}
	EXPECT_EQ(sb.ptr, nullptr);	// nothing happened to the good buffer

	// The getters have no error code: they answer null or 0 and log the reason. Clearing first
	// keeps the lines of the table above out of these checks.
	log.clear();
	EXPECT_EQ(kest_getStringBuffer(nullptr), nullptr);
	EXPECT_EQ(kest_getStringBufferLength(nullptr), 0U);
	EXPECT_TRUE(log.contains("kest_getStringBuffer: sb==NULL"));
	EXPECT_TRUE(log.contains("kest_getStringBufferLength: sb==NULL"));
	EXPECT_EQ(kestStringBuffer_ExtractString(nullptr), nullptr);
	EXPECT_TRUE(log.contains("kestStringBuffer_ExtractString[(nil)] Parameter ungueltig"));
	kestStringBuffer_Delete(nullptr);
	EXPECT_TRUE(log.contains("kestStringBuffer_Delete[(nil)] Parameter ungueltig"));
	kest_freeStringBuffer(nullptr);	// quietly nothing
}

// With four characters stored, 4 + UINT32_MAX + 1 wraps to 4 in 32 bits, and the second length
// wraps to 1. Either sum would seem to fit the existing block, and the copy would then read far
// beyond "x".
TEST(StringBufferErrors, ImpossibleSizeFailsAndKeepsTheText)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	kest_StringBuffer sb;
	ASSERT_EQ(kest_initStringBuffer(&sb), 0);
	ASSERT_EQ(kest_setStringBuffer(&sb, "keep"), 0);
	uint32_t before = sb.allocedSize;
	// A length that would overflow the 32-bit size field is refused before
	// anything is allocated or copied.
	EXPECT_EQ(kest_appendToStringBuffer(&sb, "x", UINT32_MAX), -1);
	EXPECT_EQ(kest_appendToStringBuffer(&sb, "x", UINT32_MAX - 3), -1);
	EXPECT_EQ(sb.allocedSize, before);
	expect_valid(sb, "keep");
	EXPECT_TRUE(log.contains("kest_appendToStringBuffer: realloc failed: out of memory"))
		<< log.text();
	kest_freeStringBuffer(&sb);
}

// The formatted length cannot be determined, so the print has to fail before it touches the four
// characters already stored.
TEST(StringBufferErrors, FailedFormattingKeepsTheText)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	kest_StringBuffer sb;
	ASSERT_EQ(kest_initStringBuffer(&sb), 0);
	ASSERT_EQ(kest_setStringBuffer(&sb, "kept"), 0);
	// In the C locale a wide character outside ASCII cannot be converted:
	// vsnprintf itself fails.
	const wchar_t wide[] = {0x20AC, 0};
	EXPECT_EQ(kest_printToStringBuffer(&sb, "%ls", wide), -1);
	expect_valid(sb, "kept");
	EXPECT_TRUE(log.contains(
		"kest_printToStringBuffer: vsnprintf failed: cannot determine length for format=%ls"))
		<< log.text();
	kest_freeStringBuffer(&sb);
}

// Runs the library's built-in check. Both its result and the absence of "failed" in the log count.
TEST(StringBufferSelfTest, Passes)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	EXPECT_EQ(kest_testStringBuffer(), 0);
	EXPECT_FALSE(log.contains("failed")) << log.text();
}

}  // namespace
