/*
 * Exercises the logging client on objects held in memory: level lookup and its fallbacks, the name
 * tables, the building of records and their rendering as text. The level tests use a table of
 * their own, so they leave the process-wide levels alone. The format tests fill one shared record
 * with a fixed time and pid, send it through a pipe and compare the resulting text. Since that
 * record is reused, each one has to be rendered before the next is built.
 */
#include "kestlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A level table with its own handle. The handle refers to the data member beside it, so an object
// must stay where it was built; a copy's handle would still refer to the original's table.
struct PrivateTable {
	kestlog_level_mem_data_t data{};
	kestlog_level_mem_t mem{};
	PrivateTable()
	{
		pthread_mutex_init(&mem.mutex, nullptr);
		kestlog_level_mem_init_private(&mem, &data);
	}
};

TEST(KestlogLevels, PrivateTableFallsBackToOther)
{
	PrivateTable t;
	// An entry left at None defers to LCE_OTHER. With only this entry at Error, the other
	// categories accept Error and refuse Warning.
	t.data.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	for (auto cat : {LCE_SYSLOG_DAEMON, LCE_NETWORK, LCE_KESTLOG, LCE_OTHER}) {
		EXPECT_TRUE(kestlog_level_is_active(&t.mem, cat, KESTLOG_LEVEL_ERROR)) << cat;
		EXPECT_FALSE(kestlog_level_is_active(&t.mem, cat, KESTLOG_LEVEL_WARNING)) << cat;
	}
	t.data.map[LCE_NETWORK] = KESTLOG_LEVEL_DEBUG;
	EXPECT_TRUE(kestlog_level_is_active(&t.mem, LCE_NETWORK, KESTLOG_LEVEL_DEBUG));
	EXPECT_FALSE(kestlog_level_is_active(&t.mem, LCE_NETWORK, KESTLOG_LEVEL_EDEBUG));
	EXPECT_EQ(kestlog_level_get(&t.mem, LCE_NETWORK), KESTLOG_LEVEL_DEBUG);
	// The plain getter applies the fallback and reports Error, while the raw one returns the
	// stored None.
	EXPECT_EQ(kestlog_level_get(&t.mem, LCE_UHR), KESTLOG_LEVEL_ERROR);
	EXPECT_EQ(kestlog_level_get_raw(&t.mem, LCE_UHR), KESTLOG_LEVEL_NONE);
	// Out-of-range requests and categories are never active.
	EXPECT_FALSE(kestlog_level_is_active(&t.mem, static_cast<kestlog_category_t>(606), KESTLOG_LEVEL_ERROR));
	// 6 is one above EDebug, the highest level.
	EXPECT_FALSE(kestlog_level_is_active(&t.mem, LCE_NETWORK, static_cast<kestlog_level_t>(6)));
	EXPECT_EQ(kestlog_level_get(&t.mem, KESTLOG_CATEGORY_GROUP_ALL), KESTLOG_LEVEL_NONE);
}

TEST(KestlogLevels, SetRefusesOutOfRange)
{
	PrivateTable t;
	kestlog_level_set(&t.mem, LCE_UPDATER, KESTLOG_LEVEL_INFO);
	// A bad level is refused, not clamped: the entry stays at Info. The loop below shows that
	// category 606 did not land in another entry either.
	kestlog_level_set(&t.mem, LCE_UPDATER, static_cast<kestlog_level_t>(6));
	kestlog_level_set(&t.mem, static_cast<kestlog_category_t>(606), KESTLOG_LEVEL_EDEBUG);
	EXPECT_EQ(t.data.map[LCE_UPDATER], KESTLOG_LEVEL_INFO);
	for (int i = 0; i < KESTLOG_CATEGORY_END; i++) {
		if (i != LCE_UPDATER) {
			ASSERT_EQ(t.data.map[i], 0) << i;
		}
	}

	kestlog_level_set_all(&t.mem, static_cast<kestlog_level_t>(9));
	EXPECT_EQ(t.data.map[0], 0);
	// Checking the first and last entries shows that the fill covers both ends of the table.
	kestlog_level_set_all(&t.mem, KESTLOG_LEVEL_WARNING);
	EXPECT_EQ(t.data.map[0], KESTLOG_LEVEL_WARNING);
	EXPECT_EQ(t.data.map[KESTLOG_CATEGORY_END - 1], KESTLOG_LEVEL_WARNING);

	PrivateTable other;
	// The destination comes first.
	kestlog_level_copy(&other.mem, &t.mem);
	EXPECT_EQ(0, memcmp(other.data.map, t.data.map, sizeof t.data.map));
}

TEST(KestlogLevels, HandleWithoutTableOnlyErrors)
{
	// A zeroed handle behaves as if LCE_OTHER were at Error and other categories were unset, hence
	// raw None but effective Error for LCE_NETWORK.
	kestlog_level_mem_t none{};
	EXPECT_TRUE(kestlog_level_is_active(&none, LCE_NETWORK, KESTLOG_LEVEL_NONE));
	EXPECT_TRUE(kestlog_level_is_active(&none, LCE_NETWORK, KESTLOG_LEVEL_ERROR));
	EXPECT_FALSE(kestlog_level_is_active(&none, LCE_NETWORK, KESTLOG_LEVEL_WARNING));
	EXPECT_FALSE(kestlog_level_is_active(&none, LCE_NETWORK, static_cast<kestlog_level_t>(7)));
	EXPECT_EQ(kestlog_level_get_raw(&none, LCE_OTHER), KESTLOG_LEVEL_ERROR);
	EXPECT_EQ(kestlog_level_get_raw(&none, LCE_NETWORK), KESTLOG_LEVEL_NONE);
	EXPECT_EQ(kestlog_level_get(&none, LCE_NETWORK), KESTLOG_LEVEL_ERROR);
	kestlog_level_set(&none, LCE_NETWORK, KESTLOG_LEVEL_INFO);	// no table: ignored, no crash
	EXPECT_EQ(kestlog_level_get_raw(&none, LCE_NETWORK), KESTLOG_LEVEL_NONE);
}

TEST(KestlogNames, LevelsAndCategories)
{
	// Numbers on either side of the range, 6 and -1, both read "Other".
	const std::vector<std::pair<int, const char *>> levels = {
		{0, "None"}, {1, "Error"}, {2, "Warning"}, {3, "Info"}, {4, "Debug"}, {5, "EDebug"},
		{6, "Other"}, {-1, "Other"}};
	for (auto &[l, s] : levels)
		EXPECT_STREQ(kestlog_level_to_string(static_cast<kestlog_level_t>(l)), s) << l;

	// The numbers are literals on purpose: a category inserted ahead of a listed one shifts it and
	// fails here.
	const std::vector<std::pair<int, const char *>> cats = {
		{63, "KEST_COLLECTION"}, {66, "KEST_THREAD"}, {67, "KEST_UTILS"}, {87, "CD_INIT"},
		{112, "DB_ACCESS"}, {296, "LAUFZEIT"}, {313, "MALLOC"}, {337, "MUTEX"}, {340, "NETWORK"},
		{346, "PBXTYPE"}, {475, "SYSLOG_DAEMON"}, {504, "SYSTEMTIME"}, {538, "UHR"},
		{539, "UPDATER"}, {547, "VECTOR"}, {604, "OTHER"}, {605, "KESTLOG"}, {606, "ALL"},
		{611, "EVENT_SYSTEM_INFO"}, {612, "EVENT_MALFUNCTION"},
		{613, "EVENT_SEVERE_MALFUNCTION"}, {614, "EVENT_SECURITY_WARNING"},
		{615, "#INVALID"}, {-1, "#INVALID"}};
	for (auto &[c, s] : cats)
		EXPECT_STREQ(kestlog_category_to_string(static_cast<kestlog_category_t>(c)), s) << c;
	EXPECT_EQ(LCE_SYSLOG_DAEMON, 475);
	EXPECT_EQ(KESTLOG_CATEGORY_GROUP_END, 610);
	EXPECT_EQ(KESTLOG_CATEGORY_EVENTS_END, 615);
	EXPECT_EQ(kestlog_category_layout_id, 0x5BFFCA1FU);
	// Rules out gaps in the name table, including numbers not listed above.
	for (int c = 0; c < KESTLOG_CATEGORY_EVENTS_END; c++)
		ASSERT_NE(kestlog_category_string[c], nullptr) << c;
}

TEST(KestlogMessage, TruncatesAt863)
{
	kestlog_message_buf_t buf;
	const std::string exact(863, 'x');
	kestlog_message_init(&buf.message, LCE_OTHER, KESTLOG_LEVEL_INFO, 0x10);
	EXPECT_EQ(buf.message.syslog_priority, -1);
	EXPECT_EQ(buf.message.flags, 0x10);
	// The size passed is that of the whole record, header included, not just the room for text.
	kestlog_message_printf(&buf.message, sizeof buf, "%s", exact.c_str());
	EXPECT_EQ(buf.message.string_len, 863U);
	// An exact fit is not a truncation; the flag appears only with the 864th character.
	EXPECT_EQ(buf.message.flags & KESTLOG_FLAG_TRUNCATED, 0);

	kestlog_message_init(&buf.message, LCE_OTHER, KESTLOG_LEVEL_INFO, 0);
	kestlog_message_printf(&buf.message, sizeof buf, "%s", (exact + "y").c_str());
	EXPECT_EQ(buf.message.string_len, 863U);
	EXPECT_EQ(buf.message.flags & KESTLOG_FLAG_TRUNCATED, KESTLOG_FLAG_TRUNCATED);
	EXPECT_EQ(buf.message.string[863], '\0');

	// Appending continues where the text ends; a full record takes no more.
	kestlog_message_init(&buf.message, LCE_OTHER, KESTLOG_LEVEL_INFO, 0);
	kestlog_message_printf(&buf.message, sizeof buf, "ab");
	kestlog_message_printf(&buf.message, sizeof buf, "%d", 12);
	EXPECT_STREQ(buf.message.string, "ab12");
	// 42 bytes hold the header, five characters and the terminator. "ab12" already uses four, so
	// only the "o" is added.
	kestlog_message_printf(&buf.message, 42, "%s", "overflowing");
	EXPECT_EQ(buf.message.string_len, 5U);
	EXPECT_STREQ(buf.message.string, "ab12o");
	EXPECT_TRUE(buf.message.flags & KESTLOG_FLAG_TRUNCATED);
	// 20 bytes end before the text begins. The remaining room must count as none rather than wrap
	// to a huge unsigned value.
	kestlog_message_printf(&buf.message, 20, "%s", "nothing fits");
	EXPECT_EQ(buf.message.string_len, 5U);
}

std::string read_all(int fd)
{
	std::string out;
	char b[4096];
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) > 0)
		out.append(b, static_cast<size_t>(n));
	return out;
}

std::string render(const kestlog_message_t &m, bool remote = false, int slot = 0)
{
	int p[2];
	EXPECT_EQ(pipe(p), 0);
	// Nothing reads until the whole record is written, so the output has to fit in the pipe's
	// buffer or this call would block.
	EXPECT_EQ(kestlog_message_write_to_fd(p[1], &m, remote, slot), 0);
	// read_all() sees the end of the data only once the write end is closed.
	close(p[1]);
	std::string s = read_all(p[0]);
	close(p[0]);
	return s;
}

// clang refuses a fixture holding the record (flexible array member), so the
// fixture renders from a file-scope buffer.
kestlog_message_buf_t g_buf;

class KestlogFormat : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The prefix shows local time, so the zone is fixed to keep the expected dates the same on
		// every machine.
		setenv("TZ", "UTC", 1);
		tzset();
	}
	kestlog_message_buf_t &buf = g_buf;
	// Each call overwrites the shared record, and earlier references then show the new content.
	// Plain ints let tests pass values outside the enums, such as category 700 or level 9.
	kestlog_message_t &msg(int cat, int lvl, uint8_t flags, const char *text)
	{
		kestlog_message_init(&buf.message, static_cast<kestlog_category_t>(cat),
				     static_cast<kestlog_level_t>(lvl), flags);
		kestlog_message_printf(&buf.message, sizeof buf, "%s", text);
		// Three days after Thursday 1 January 1970 is Sunday the 4th; 3600 + 61 seconds make it
		// 01:01:01.
		buf.message.timestamp.tv_sec = 86400 * 3 + 3600 + 61;
		buf.message.timestamp.tv_nsec = 5000;
		buf.message.pid = 4242;
		return buf.message;
	}
};

TEST_F(KestlogFormat, PrefixAndLineSplitting)
{
	const std::string date = "Sun Jan  4 01:01:01 1970 ";
	EXPECT_EQ(render(msg(LCE_SYSLOG_DAEMON, KESTLOG_LEVEL_INFO, 0, "kest_netd: up")),
		  date + "[SYSLOG_DAEMON-Info 4242] kest_netd: up\n");
	// A trailing newline gives a last line with the prefix only.
	EXPECT_EQ(render(msg(LCE_NETWORK, KESTLOG_LEVEL_ERROR, 0, "a\nb\n")),
		  date + "[NETWORK-Error 4242] a\n" + date + "[NETWORK-Error 4242] b\n" + date +
			  "[NETWORK-Error 4242] \n");
	// Event categories print no level, although one was passed.
	EXPECT_EQ(render(msg(KESTLOG_CATEGORY_EVENT_MALFUNCTION, 1, 0, "x")),
		  date + "[EVENT_MALFUNCTION 4242] x\n");
	EXPECT_EQ(render(msg(700, 1, 0, "x")), date + "[#INVALID 4242] x\n");
	// Level 9 prints as "Other". The remote form puts the slot before the pid, and the flag adds
	// the sequence number padded to five digits.
	auto &m = msg(LCE_UHR, 9, KESTLOG_FLAG_SEQNO, "x");
	m.seqno = 42;
	EXPECT_EQ(render(m, true, 3), date + "[UHR-Other 3:4242/00042] x\n");
}

TEST_F(KestlogFormat, TruncatedLastLineEndsWithMarker)
{
	// 6 + 900 characters exceed the limit of 863, so 857 of the z's survive. The marker follows
	// the last line only, not "first".
	std::string text = "first\n" + std::string(900, 'z');
	auto &m = msg(LCE_UPDATER, KESTLOG_LEVEL_WARNING, 0, text.c_str());
	ASSERT_TRUE(m.flags & KESTLOG_FLAG_TRUNCATED);
	std::string out = render(m);
	std::string date = "Sun Jan  4 01:01:01 1970 [UPDATER-Warning 4242] ";
	EXPECT_EQ(out, date + "first\n" + date + std::string(863 - 6, 'z') + "[...]\n");
}

TEST_F(KestlogFormat, CorruptLengthStaysInsideRecord)
{
	auto &m = msg(LCE_OTHER, 1, 0, "abc");
	// The claimed length runs far past the buffer, so the writer has to limit it to the record.
	// The bound of 1000 leaves room for the prefix and a full text.
	m.string_len = 100000;
	std::string out = render(m);
	EXPECT_LT(out.size(), 1000U);
}

}  // namespace
