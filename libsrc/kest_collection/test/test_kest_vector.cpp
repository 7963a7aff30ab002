/*
 * Checks the vector library through its own calls and by looking at size, allocedSize and ptrArray
 * directly. The base fixture creates a fresh vector before each test and destroys it afterwards; a
 * derived one adds a temporary file for loading and saving. A typical test fills the vector
 * through add(), changes it, and compares the content through texts(), which reads it back by size
 * and index. Tests of refused calls also search the captured log for the expected message.
 */
#include "kest_vector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kest_log_capture.h"

namespace {

class Vector : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(kest_createVector(&v), 0); }
	void TearDown() override
	{
		// A successful destroy sets ptrArray to null and a second destroy is refused, so a test
		// that already destroyed v is left alone here.
		if (v.ptrArray != nullptr)
			kest_destroyVector(&v);
	}
	// The +1 stores the terminating zero with the text; texts() reads each element as a C string
	// and depends on it. A failed assertion leaves only this helper, not the calling test.
	void add(const char *s) { ASSERT_EQ(kest_addToVector(&v, s, strlen(s) + 1), 0); }
	std::vector<std::string> texts()
	{
		std::vector<std::string> out;
		uint32_t n = 0;
		EXPECT_EQ(kest_sizeOfVector(&v, &n), 0);
		for (uint32_t i = 0; i < n; ++i) {
			char *s = nullptr;
			EXPECT_EQ(kest_getFromVector(&v, i, &s), 0);
			out.emplace_back(s);
		}
		return out;
	}
	kest_Vector v{};
};

using Texts = std::vector<std::string>;

// Capacity is noted whenever it changes. It doubles from 10 to 320, then grows by 200: 520, 720,
// and the 721st element forces 920.
TEST_F(Vector, CapacityDoublesUpToStepsOfTwoHundred)
{
	EXPECT_EQ(v.allocedSize, 10U);
	EXPECT_EQ(v.size, 0U);
	std::vector<uint32_t> capacities;
	for (int i = 0; i < 721; ++i) {
		ASSERT_EQ(kest_addToVector(&v, &i, sizeof(i)), 0);
		if (capacities.empty() || capacities.back() != v.allocedSize)
			capacities.push_back(v.allocedSize);
	}
	EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 520, 720, 920}));
	// Elements are copies, in order.
	for (uint32_t i = 0; i < v.size; ++i) {
		int *p = nullptr;
		ASSERT_EQ(kest_getFromVector(&v, i, &p), 0);
		EXPECT_EQ(*p, static_cast<int>(i));
	}
}

TEST_F(Vector, EleventhInsertionGrowsToTwentyAndFourHundredGrowsBy200)
{
	for (int i = 0; i < 10; ++i)
		add("e");
	EXPECT_EQ(v.allocedSize, 10U);
	add("e");
	EXPECT_EQ(v.allocedSize, 20U);

	// A vector that reached capacity 400 (as one created by another
	// program with a different history would): 600, then 800.
	kest_Vector big{};
	ASSERT_EQ(kest_createVector(&big), 0);
	// Array and allocedSize are enlarged together, so that the recorded capacity matches the
	// memory. With size still 0, element 401 causes the step to 600 and element 601 the step to
	// 800.
	big.ptrArray = static_cast<void **>(realloc(big.ptrArray, 400 * sizeof(void *)));
	big.allocedSize = 400;
	for (int i = 0; i < 601; ++i)
		ASSERT_EQ(kest_addToVector(&big, &i, sizeof(i)), 0);
	EXPECT_EQ(big.allocedSize, 800U);
	EXPECT_EQ(big.size, 601U);
	kest_destroyVector(&big);
}

TEST_F(Vector, InsertAtPositionsAndPastTheEnd)
{
	add("b");
	ASSERT_EQ(kest_insertIntoVectorAt(&v, 0, "a", 2), 0);
	add("d");
	ASSERT_EQ(kest_insertIntoVectorAt(&v, 2, "c", 2), 0);
	// Index 99 is past the end of four elements, so the text is appended at index 4 instead of
	// being refused.
	ASSERT_EQ(kest_insertIntoVectorAt(&v, 99, "e", 2), 0);
	EXPECT_EQ(texts(), (Texts{"a", "b", "c", "d", "e"}));
}

TEST_F(Vector, ElementsAreCopiesOwnedByTheVector)
{
	char buf[] = "orig";
	ASSERT_EQ(kest_addToVector(&v, buf, sizeof(buf)), 0);
	buf[0] = 'X';
	EXPECT_EQ(texts(), (Texts{"orig"}));

	auto *slot = static_cast<char *>(kest_getaddToVector(&v, 8));
	ASSERT_NE(slot, nullptr);
	strcpy(slot, "direct");
	char *got = nullptr;
	ASSERT_EQ(kest_getFromVector(&v, 1, &got), 0);
	EXPECT_EQ(got, slot);	// the element itself, not a copy
	EXPECT_EQ(texts(), (Texts{"orig", "direct"}));
	// A zero-size element is still a distinct allocation.
	ASSERT_EQ(kest_addToVector(&v, "", 0), 0);
	// Only the count is checked: the element has no bytes, so texts() must not read it as a
	// string.
	EXPECT_EQ(v.size, 3U);
}

TEST_F(Vector, GetOutOfRangeNamesTheCaller)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	add("a");
	add("b");
	add("c");
	// A recognisable value, to show that the output pointer is left alone on failure.
	void *p = reinterpret_cast<void *>(0x1);
	// The log names the caller's line, so the call must stay directly below this one; a line
	// inserted between them breaks the expected text.
	int line = __LINE__ + 1;
	EXPECT_EQ(kest_getFromVector(&v, 3, &p), -1);
	EXPECT_EQ(p, reinterpret_cast<void *>(0x1));
	std::string want = "__kest_getFromVector: illegal parameter error vecIdx=3 size=3, happens in file=" +
			   std::string(__FILE__) + ":" + std::to_string(line);
	EXPECT_TRUE(log.contains(want)) << log.text();
	log.clear();
	EXPECT_EQ(kest_getFromVector(nullptr, 0, &p), -1);
	EXPECT_TRUE(log.contains("vecIdx=0 size=0, happens in file=")) << log.text();
	EXPECT_EQ(kest_getFromVector(&v, 0, nullptr), -1);
}

TEST_F(Vector, DeleteClosesTheGap)
{
	add("a");
	add("b");
	add("c");
	ASSERT_EQ(kest_deleteFromVector(&v, 0), 0);	// ASan would flag a later use of "a"
	EXPECT_EQ(texts(), (Texts{"b", "c"}));
	EXPECT_EQ(v.ptrArray[2], nullptr);
	ASSERT_EQ(kest_deleteFromVector(&v, 1), 0);
	EXPECT_EQ(texts(), (Texts{"b"}));
	// One element is left, so index 1 equals the size and is the first one out of range.
	EXPECT_EQ(kest_deleteFromVector(&v, 1), -1);
	EXPECT_EQ(texts(), (Texts{"b"}));
}

// The sort passes pointers to array slots, not the elements themselves, hence the extra
// dereference before strcmp().
int by_text(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

TEST_F(Vector, SortAndFind)
{
	for (const char *s : {"pear", "apple", "fig", "apple"})
		add(s);
	ASSERT_EQ(kest_sortVector(&v, by_text), 0);
	EXPECT_EQ(texts(), (Texts{"apple", "apple", "fig", "pear"}));
	EXPECT_EQ(kest_VectorFindString(&v, "apple"), 0);
	EXPECT_EQ(kest_VectorFindString(&v, "pear"), 3);
	EXPECT_EQ(kest_VectorFindString(&v, "kiwi"), -1);

	kest_Vector xy{};
	ASSERT_EQ(kest_createVector(&xy), 0);
	ASSERT_EQ(kest_addToVector(&xy, "x", 2), 0);
	ASSERT_EQ(kest_addToVector(&xy, "y", 2), 0);
	EXPECT_EQ(kest_VectorFindString(&xy, "y"), 1);
	EXPECT_EQ(kest_VectorFindString(&xy, "z"), -1);
	kest_destroyVector(&xy);
}

TEST_F(Vector, ClearKeepsCapacityDestroyEndsTheVector)
{
	for (int i = 0; i < 15; ++i)
		add("x");
	ASSERT_EQ(kest_clearVector(&v), 0);
	EXPECT_EQ(v.size, 0U);
	EXPECT_EQ(v.allocedSize, 20U);
	add("again");
	EXPECT_EQ(texts(), (Texts{"again"}));

	ASSERT_EQ(kest_destroyVector(&v), 0);
	EXPECT_EQ(v.ptrArray, nullptr);
	EXPECT_EQ(v.size, 0U);
	EXPECT_EQ(v.allocedSize, 0U);

	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	uint32_t n = 0;
	// Until it is created again, the destroyed vector must refuse each call. TearDown() then
	// releases the new one.
	EXPECT_EQ(kest_destroyVector(&v), -1);
	EXPECT_TRUE(log.contains("kest_destroyVector: illegal parameter error")) << log.text();
	EXPECT_EQ(kest_addToVector(&v, "a", 2), -1);
	EXPECT_TRUE(log.contains("kest_addToVector: illegal parameter error"));
	EXPECT_EQ(kest_insertIntoVectorAt(&v, 0, "a", 2), -1);
	EXPECT_EQ(kest_getaddToVector(&v, 4), nullptr);
	EXPECT_EQ(kest_sizeOfVector(&v, &n), -1);
	EXPECT_EQ(kest_clearVector(&v), -1);
	EXPECT_EQ(kest_sortVector(&v, by_text), -1);
	EXPECT_EQ(kest_VectorFindString(&v, "a"), -1);
	EXPECT_EQ(kest_deleteFromVector(&v, 0), -1);
	EXPECT_EQ(kest_VectorToFile(&v, "/dev/null"), -1);
	// Create works again.
	ASSERT_EQ(kest_createVector(&v), 0);
	EXPECT_EQ(kest_createVector(nullptr), -1);
	EXPECT_TRUE(log.contains("kest_createVector: illegal parameter error"));
}

TEST_F(Vector, NullArgumentsAreRefused)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	EXPECT_EQ(kest_addToVector(&v, nullptr, 4), -1);
	EXPECT_EQ(kest_insertIntoVectorAt(&v, 0, nullptr, 4), -1);
	EXPECT_TRUE(log.contains("kest_insertIntoVectorAt: illegal parameter error")) << log.text();
	EXPECT_EQ(kest_sizeOfVector(&v, nullptr), -1);
	EXPECT_EQ(kest_sortVector(&v, nullptr), -1);
	EXPECT_EQ(kest_VectorFindString(&v, nullptr), -1);
	EXPECT_EQ(kest_VectorFromFile(&v, nullptr), -1);
	EXPECT_EQ(v.size, 0U);
}

class VectorFile : public Vector {
protected:
	void SetUp() override
	{
		Vector::SetUp();
		// mkstemp() overwrites the six X's, so this must be a writable array. Only the name is
		// kept; the descriptor is closed at once.
		char tmpl[] = "/tmp/kest_vecXXXXXX";
		int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		close(fd);
		path = tmpl;
	}
	void TearDown() override
	{
		unlink(path.c_str());
		Vector::TearDown();
	}
	std::string path;
};

TEST_F(VectorFile, RoundTripThroughAFile)
{
	add("first line");
	add("");
	add("third: with colon");
	ASSERT_EQ(kest_VectorToFile(&v, path.c_str()), 0);
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	EXPECT_EQ(ss.str(), "first line\n\nthird: with colon\n");
	EXPECT_EQ(texts(), (Texts{"first line", "", "third: with colon"}));	// unchanged

	kest_Vector back{};
	ASSERT_EQ(kest_createVector(&back), 0);
	// Loading appends to what is already there, which this first element shows.
	ASSERT_EQ(kest_addToVector(&back, "kept", 5), 0);
	ASSERT_EQ(kest_VectorFromFile(&back, path.c_str()), 0);
	// texts() reads v, so the loaded vector is swapped in. Each struct then owns the other's
	// array: back is destroyed here, v by TearDown().
	std::swap(v, back);
	EXPECT_EQ(texts(), (Texts{"kept", "first line", "", "third: with colon"}));
	kest_destroyVector(&back);
}

TEST_F(VectorFile, LineEndsAndLongLines)
{
	{
		// The inner scope closes the stream, which flushes the data before the vector reads the
		// file.
		std::ofstream out(path);
		out << "dos\r\nunix\nno end";
		out << "\n" << std::string(5000, 'L') << "\n";
	}
	ASSERT_EQ(kest_VectorFromFile(&v, path.c_str()), 0);
	Texts t = texts();
	ASSERT_EQ(t.size(), 5U);
	EXPECT_EQ(t[0], "dos");
	EXPECT_EQ(t[1], "unix");
	EXPECT_EQ(t[2], "no end");
	EXPECT_EQ(t[3], std::string(4095, 'L'));	// long lines arrive in pieces
	// The rest of the 5000 characters, 5000 - 4095 = 905, becomes an element of its own.
	EXPECT_EQ(t[4], std::string(905, 'L'));
}

TEST_F(VectorFile, MissingOrUnwritableFile)
{
	EXPECT_EQ(kest_VectorFromFile(&v, "/nonexistent/kest/file"), -1);
	EXPECT_EQ(v.size, 0U);
	add("x");
	EXPECT_EQ(kest_VectorToFile(&v, "/nonexistent/kest/file"), -1);
}

}  // namespace
