#include "kest_storage.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kest_log_capture.h"

namespace {

class TempDir {
public:
	TempDir()
	{
		char tmpl[] = "/tmp/kstXXXXXX";	// short: link targets are read up to 50 chars
		path_ = mkdtemp(tmpl);
	}
	~TempDir() { std::system(("rm -rf " + path_).c_str()); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

TEST(ActiveStorage, MissingOrUselessLinks)
{
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	char dev[32] = "untouched";
	EXPECT_EQ(get_active_storage_type(nullptr, dev, sizeof(dev)), NO_STORAGE);
	EXPECT_TRUE(log.contains("get_active_storage_type: kein linkname")) << log.text();
	EXPECT_STREQ(dev, "untouched");

	TempDir d;
	std::string link = d.path() + "/active";
	EXPECT_EQ(get_active_storage_type(link.c_str(), dev, sizeof(dev)), NO_STORAGE);	// no link
	ASSERT_EQ(symlink("relative", link.c_str()), 0);	// no "/" in the target
	EXPECT_EQ(get_active_storage_type(link.c_str(), dev, sizeof(dev)), NO_STORAGE);
	unlink(link.c_str());
	ASSERT_EQ(symlink("/no/such/mount/anywhere/tessmar", link.c_str()), 0);
	EXPECT_EQ(get_active_storage_type(link.c_str(), dev, sizeof(dev)), NO_STORAGE);
	EXPECT_STREQ(dev, "untouched");
}

TEST(ActiveStorage, FindsTheDeviceOfAMountedPath)
{
	// /proc is mounted from "proc" everywhere this runs.
	TempDir d;
	std::string link = d.path() + "/active";
	ASSERT_EQ(symlink("/proc/tessmar/data", link.c_str()), 0);
	LogCapture log{KESTLOG_LEVEL_EDEBUG};
	char dev[32] = "";
	EXPECT_EQ(get_active_storage_type(link.c_str(), dev, sizeof(dev)), STORAGE_SD);
	EXPECT_STREQ(dev, "proc");
	EXPECT_TRUE(log.contains("get_active_storage_type: Looking for /proc")) << log.text();
	EXPECT_TRUE(log.contains("get_active_storage_type: Device: proc"));
	// The device name is cut to the caller's buffer; null is allowed.
	char tiny[3] = "zz";
	EXPECT_EQ(get_active_storage_type(link.c_str(), tiny, sizeof(tiny)), STORAGE_SD);
	EXPECT_STREQ(tiny, "pr");
	EXPECT_EQ(get_active_storage_type(link.c_str(), nullptr, 10), STORAGE_SD);
}

// A USB stick needs a mount whose path says "usb": made in a private user and
// mount namespace, so the machine's mount table is never touched. The test
// process enters it itself (each test runs in its own process); qemu-user
// cannot, being multi-threaded, so there the test is skipped.
bool write_file(const char *file, const std::string &text)
{
	int fd = open(file, O_WRONLY);
	bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	if (fd >= 0)
		close(fd);
	return ok;
}

TEST(ActiveStorage, UsbStickInAPrivateMountNamespace)
{
	TempDir d;
	std::string mnt = d.path() + "/usb0";
	ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
	std::string link = d.path() + "/active";
	ASSERT_EQ(symlink((mnt + "/tessmar/media").c_str(), link.c_str()), 0);

	uid_t uid = getuid();
	gid_t gid = getgid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		GTEST_SKIP() << "cannot enter a user namespace here: " << strerror(errno);
	write_file("/proc/self/setgroups", "deny");
	ASSERT_TRUE(write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"));
	ASSERT_TRUE(write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"));
	ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
	ASSERT_EQ(mount("kest_usbdev", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);

	char dev[32] = "";
	EXPECT_EQ(get_active_storage_type(link.c_str(), dev, sizeof(dev)), STORAGE_USB);
	EXPECT_STREQ(dev, "kest_usbdev");
	EXPECT_EQ(umount(mnt.c_str()), 0);
}

}  // namespace
