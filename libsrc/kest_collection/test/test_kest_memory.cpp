/*
 * Checks the allocation wrappers through the pointers they leave behind and, in two of the tests,
 * through the log text that a LogCapture opened at EDEBUG collects.
 */
#include "kest_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kest_log_capture.h"

namespace {

TEST(KestMemory, MallocRefusesZero)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	EXPECT_EQ(kest_malloc(0), nullptr);
	EXPECT_TRUE(log.contains("Warnung: malloc(0l) versucht!")) << log.text();
	void *p = kest_malloc(16);
	ASSERT_NE(p, nullptr);
	memset(p, 0xA5, 16);	// really 16 usable bytes (ASan checks)
	kest_free(&p);
	EXPECT_EQ(p, nullptr);
}

TEST(KestMemory, FreeNullsThePointerAndToleratesRepeats)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	char *p = static_cast<char *>(kest_malloc(4));
	ASSERT_NE(p, nullptr);
	// The address of p itself is passed, which is what lets the wrapper null the caller's
	// variable.
	kest_free(reinterpret_cast<void **>(&p));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(log.text(), "");
	kest_free(reinterpret_cast<void **>(&p));	// a double free is a logged no-op
	EXPECT_TRUE(log.contains("Warnung: free(NULL) versucht!")) << log.text();
	log.clear();
	kest_free(nullptr);
	EXPECT_TRUE(log.contains("kest_free: Argumentfehler!")) << log.text();
}

TEST(KestMemory, FreeStringArrayFreesTheTextsOnly)
{
	// Each text is its own heap block while the array is on the stack, so only the entries may be
	// freed.
	char *arr[3] = {strdup("a"), strdup("b"), strdup("c")};
	freeStringArray(arr, 2);
	EXPECT_EQ(arr[0], nullptr);
	EXPECT_EQ(arr[1], nullptr);
	EXPECT_STREQ(arr[2], "c");	// beyond the count: untouched
	free(arr[2]);
	// A null array is accepted even with a count of 5.
	freeStringArray(nullptr, 5);
}

}  // namespace
