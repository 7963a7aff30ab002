// File change watcher against real inotify in temporary directories.

#include "kest_inotify.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest_log_capture.h"

using namespace std::chrono_literals;

namespace {

std::mutex calls_lock;
std::vector<const char *> calls;

void record(const char *filename)
{
	std::lock_guard<std::mutex> g(calls_lock);
	calls.push_back(filename);
}

std::vector<const char *> take_calls()
{
	std::lock_guard<std::mutex> g(calls_lock);
	std::vector<const char *> v;
	v.swap(calls);
	return v;
}

void write_file(const std::string &path, const std::string &text, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
	const int fd = open(path.c_str(), flags, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
	close(fd);
}

class TempDir {
public:
	TempDir()
	{
		const char *base = getenv("TMPDIR");
		path_ = std::string(base && *base ? base : "/tmp") + "/kest_inotify.XXXXXX";
		if (!mkdtemp(path_.data()))
			path_.clear();
	}
	~TempDir()
	{
		if (!path_.empty())
			(void)!system(("rm -rf '" + path_ + "'").c_str());
	}
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

class InotifyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(dir.path().empty());
		take_calls();
	}
	void TearDown() override
	{
		if (fd >= 0)
			close(fd);
	}

	// The daemon's way: poll, read what is there, hand it over.
	std::vector<const char *> pump(inotify_watch *table)
	{
		alignas(struct inotify_event) char buf[KEST_INOTIFY_READ_SIZE];
		struct pollfd p = {fd, POLLIN, 0};
		while (poll(&p, 1, 30) == 1) {
			const ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				break;
			inotify_parse_events(fd, record, table, buf, static_cast<int>(n));
		}
		return take_calls();
	}

	LogCapture log;
	TempDir dir;
	int fd = -1;
};

TEST_F(InotifyTest, WriteCloseDeleteRecreateOfAWatchedFile)
{
	const std::string conf = dir / "eth.conf";
	write_file(conf, "dhcp-client: yes\n");
	inotify_watch table[] = {{conf.c_str(), -1}, {nullptr, -1}};
	log.level(LCE_KEST_UTILS, KESTLOG_LEVEL_DEBUG);
	fd = inotify_setup_watches(table);
	ASSERT_GE(fd, 0);
	EXPECT_GE(table[0].file_wd, 0);
	EXPECT_EQ(1u, log.count("inotify_setup_watches: adding watch for file eth.conf in dir " + dir.path()))
		<< log.text();

	// Written and closed: one call, with the table's own pointer.
	write_file(conf, "dhcp-client: no\n");
	auto got = pump(table);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);

	// Deleted: one call through the directory; the file watch is gone.
	ASSERT_EQ(0, unlink(conf.c_str()));
	EXPECT_EQ(1u, pump(table).size());
	EXPECT_EQ(-1, table[0].file_wd);
	EXPECT_EQ(1u, log.count("name: eth.conf mask: IN_DELETE")) << log.text();

	// Created again: one call for the creation, and the file is re-armed for
	// every modification (two writes before the close: two more calls).
	const int wfd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(wfd, 0);
	got = pump(table);
	EXPECT_EQ(1u, got.size());
	EXPECT_GE(table[0].file_wd, 0);
	ASSERT_EQ(2, write(wfd, "a\n", 2));
	EXPECT_EQ(1u, pump(table).size());
	ASSERT_EQ(2, write(wfd, "b\n", 2));
	EXPECT_EQ(1u, pump(table).size());
	close(wfd);
	EXPECT_EQ(0u, pump(table).size()) << "a re-armed file reports modifications, not the close";
}

TEST_F(InotifyTest, FileMissingAtStartIsFollowedOnceCreated)
{
	const std::string opts = dir / "dhcp_options";
	inotify_watch table[] = {{opts.c_str(), -1}, {nullptr, -1}};
	fd = inotify_setup_watches(table);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(-1, table[0].file_wd);
	EXPECT_EQ(1u, log.count("inotify_setup_watches: inotify_add_watch dhcp_options error: 2 ")) << log.text();

	write_file(opts, "ntp=1.2.3.4\n");
	auto got = pump(table);
	// The creation, and the write if it came after the re-arming; at least
	// the creation is reported, and the file is watched from then on.
	ASSERT_GE(got.size(), 1u);
	EXPECT_EQ(table[0].filename, got[0]);
	ASSERT_GE(table[0].file_wd, 0);
	write_file(opts, "ntp=5.6.7.8\n", O_WRONLY | O_TRUNC);
	EXPECT_GE(pump(table).size(), 1u);
}

// Editors and atomic writers save by renaming a new file over the old one:
// that is reported, the watch follows the new file, and renaming the file
// away is reported like a deletion.
TEST_F(InotifyTest, FileReplacedByRenameIsReportedAndFollowed)
{
	const std::string conf = dir / "eth.conf";
	const std::string tmp = dir / "eth.conf.new";
	write_file(conf, "dhcp-client: yes\n");
	inotify_watch table[] = {{conf.c_str(), -1}, {nullptr, -1}};
	fd = inotify_setup_watches(table);
	ASSERT_GE(fd, 0);
	const int old_wd = table[0].file_wd;
	ASSERT_GE(old_wd, 0);

	write_file(tmp, "dhcp-client: no\n");
	EXPECT_EQ(0u, pump(table).size()) << "another name in the directory";
	ASSERT_EQ(0, rename(tmp.c_str(), conf.c_str()));
	auto got = pump(table);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);
	ASSERT_GE(table[0].file_wd, 0);
	EXPECT_NE(old_wd, table[0].file_wd);
	write_file(conf, "dhcp-client: yes\n", O_WRONLY | O_TRUNC);
	EXPECT_GE(pump(table).size(), 1u) << "the renamed-in file is watched";

	ASSERT_EQ(0, rename(conf.c_str(), tmp.c_str()));
	EXPECT_EQ(1u, pump(table).size());
	EXPECT_EQ(-1, table[0].file_wd);
}

TEST_F(InotifyTest, TwoFilesInOneDirectoryAreReportedSeparately)
{
	const std::string a = dir / "eth.conf";
	const std::string b = dir / "resolv.dhcp";
	write_file(a, "x\n");
	inotify_watch table[] = {{a.c_str(), -1}, {b.c_str(), -1}, {nullptr, -1}};
	fd = inotify_setup_watches(table);
	ASSERT_GE(fd, 0);

	write_file(a, "y\n");
	auto got = pump(table);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);

	write_file(b, "nameserver 1.1.1.1\n");
	got = pump(table);
	ASSERT_GE(got.size(), 1u);
	for (const char *f : got)
		EXPECT_EQ(table[1].filename, f);

	// Unrelated files in the directory call nothing.
	write_file(dir / "other", "z\n");
	EXPECT_EQ(0u, pump(table).size());
}

// Hand-made event buffers: what the decoder does with events the kernel may
// deliver but a test cannot easily provoke.
std::string event(int wd, uint32_t mask, const std::string &name)
{
	const uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
	std::string out(16 + len, '\0');
	struct inotify_event ev = {};
	ev.wd = wd;
	ev.mask = mask;
	ev.len = len;
	memcpy(&out[0], &ev, 16);
	memcpy(&out[16], name.data(), name.size());
	return out;
}

TEST(InotifyParse, EventsWithoutMatchingEntryOrCutShortCallNothing)
{
	LogCapture log;
	take_calls();
	inotify_watch table[] = {{"/data/etc/eth.conf", 5}, {"/tmp/dhcp_options", 6}, {nullptr, -1}};
	std::string buf = event(9, IN_CLOSE_WRITE, "") + event(3, IN_CREATE, "unrelated");
	inotify_parse_events(-1, record, table, buf.data(), static_cast<int>(buf.size()));
	EXPECT_TRUE(take_calls().empty());

	// A file watch event calls exactly its entry.
	buf = event(6, IN_CLOSE_WRITE, "");
	inotify_parse_events(-1, record, table, buf.data(), static_cast<int>(buf.size()));
	auto got = take_calls();
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[1].filename, got[0]);

	// The last event is cut short: only the complete one before it counts.
	buf = event(5, IN_CLOSE_WRITE, "") + event(6, IN_CLOSE_WRITE, "");
	inotify_parse_events(-1, record, table, buf.data(), static_cast<int>(buf.size()) - 1);
	got = take_calls();
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);
	buf = event(1, IN_CREATE, "eth.conf");
	inotify_parse_events(-1, record, table, buf.data(), 20);
	EXPECT_TRUE(take_calls().empty());

	// The kernel dropping a watch is no write; the entry forgets the number.
	buf = event(5, IN_IGNORED, "");
	inotify_parse_events(-1, record, table, buf.data(), static_cast<int>(buf.size()));
	EXPECT_TRUE(take_calls().empty());
	EXPECT_EQ(-1, table[0].file_wd);
}

TEST(InotifyParse, DirectoryEventMatchesEveryEntryWithThatBaseName)
{
	LogCapture log;
	take_calls();
	inotify_watch table[] = {{"/a/eth.conf", -1}, {"/b/eth.conf", -1}, {"/a/other", -1}, {nullptr, -1}};
	const std::string buf = event(1, IN_DELETE, "eth.conf");
	inotify_parse_events(-1, record, table, const_cast<char *>(buf.data()), static_cast<int>(buf.size()));
	auto got = take_calls();
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);
	EXPECT_EQ(table[1].filename, got[1]);
}

// Thread mode. The watcher thread runs for the life of the process, so its
// table lives in static storage.
TEST_F(InotifyTest, ThreadModeReportsOnItsOwnThread)
{
	static std::string conf;
	static inotify_watch table[2];
	conf = dir / "eth.conf";
	write_file(conf, "a\n");
	table[0] = {conf.c_str(), -1};
	table[1] = {nullptr, -1};
	pthread_t tid = 0;
	ASSERT_EQ(0, inotify_start_thread(table, record, &tid));
	EXPECT_NE(0u, static_cast<unsigned long>(tid));

	write_file(conf, "b\n");
	std::vector<const char *> got;
	for (int i = 0; i < 200 && got.empty(); ++i) {
		std::this_thread::sleep_for(5ms);
		got = take_calls();
	}
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(table[0].filename, got[0]);

	// Without a handle the thread still starts (and is detached).
	static std::string other;
	static inotify_watch table2[2];
	other = dir / "second";
	table2[0] = {other.c_str(), -1};
	table2[1] = {nullptr, -1};
	EXPECT_EQ(0, inotify_start_thread(table2, record, nullptr));
	write_file(other, "c\n");
	got.clear();
	for (int i = 0; i < 200 && got.empty(); ++i) {
		std::this_thread::sleep_for(5ms);
		got = take_calls();
	}
	ASSERT_GE(got.size(), 1u);
	EXPECT_EQ(table2[0].filename, got[0]);
	// Remove the directories while the threads still watch them: their
	// events must find the (static) tables intact.
}

} // namespace
