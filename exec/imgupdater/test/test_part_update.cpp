// ctest-labels: sandbox root
// Partition writers in process: the block-device writer on real loop
// devices (needs root), the UBI writer on the flash simulation.
#include <gtest/gtest.h>

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "flashsim_harness.h"
#include "imgtest.h"
#include "part_update.h"

using namespace imgtest;

namespace {

// Enters the sandbox once for the whole program, before the first test. The fixtures look at ok_
// and skip when it is false, so a machine without the privileges reports skips and not failures.
class SandboxEnv : public testing::Environment {
public:
	// The user id is read after the sandbox was entered, so it is the one that holds inside it.
	void SetUp() override { ok_ = flashsim::enter_sandbox(&why_) && geteuid() == 0; }
	static bool ok_;
	static std::string why_;
};
bool SandboxEnv::ok_ = false;
std::string SandboxEnv::why_;
// Registration happens during static initialization, ahead of the test run. googletest takes
// ownership of the object, so nothing here deletes it.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new SandboxEnv);

// Kept at file scope because its address is handed to the logger, which goes on working after
// debug_logging has returned.
kestlog_level_mem_data_t levels;

// Turns the updater category up to debug, since the tests below match its messages in log_text();
// other categories are silent except for errors of LCE_OTHER.
void debug_logging()
{
	levels.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
	levels.category_layout_id = kestlog_category_layout_id;
	for (auto &l : levels.map)
		l = KESTLOG_LEVEL_NONE;
	levels.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	levels.map[LCE_UPDATER] = KESTLOG_LEVEL_DEBUG;
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
}

// A loop device over a file in a file system of the given type, mounted
// privately in this namespace. tmpfs punches holes (discard reads back as
// zeros); ramfs cannot, so the device offers no discard at all.
class LoopDevice {
public:
	// Any failing step returns early and leaves dev_ empty, so a test has to check dev() before it
	// uses the device. mounted_ is set as soon as the mount succeeds, so the destructor undoes it
	// even if a later step fails.
	LoopDevice(const char *fstype, size_t size, char fill)
	{
		dir_ = std::string("/tmp/loop-") + fstype;
		mkdir(dir_.c_str(), 0700);
		if (mount(fstype, dir_.c_str(), fstype, 0, nullptr) != 0)
			return;
		mounted_ = true;
		backing_ = dir_ + "/backing";
		if (!write_file(backing_, std::string(size, fill)))
			return;
		attach();
	}
	// Over an existing file (its file system stays the caller's business).
	explicit LoopDevice(const std::string &backing) : backing_(backing) { attach(); }

	void attach()
	{
		// The namespace's /dev is our own: make the nodes we need in it.
		mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237));
		// The result of mknod is not looked at: the node may exist from an earlier device, and
		// this open shows whether it is usable.
		int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
		if (ctl < 0)
			return;
		// The number is free only at this moment. If something else takes it first, LOOP_SET_FD
		// fails and dev_ stays empty.
		int n = ioctl(ctl, LOOP_CTL_GET_FREE);
		close(ctl);
		if (n < 0)
			return;
		std::string dev = "/dev/loop" + std::to_string(n);
		mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, unsigned(n)));
		int bfd = open(backing_.c_str(), O_RDWR | O_CLOEXEC);
		int lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
		if (bfd >= 0 && lfd >= 0 && ioctl(lfd, LOOP_SET_FD, bfd) == 0)
			dev_ = dev;
		// Both descriptors can go once the device is bound: the kernel holds its own reference to
		// the backing file until LOOP_CLR_FD.
		if (bfd >= 0)
			close(bfd);
		if (lfd >= 0)
			close(lfd);
	}
	// The loop device is released before its file system is unmounted, because it keeps the
	// backing file in use. For a device over an existing file dir_ is empty and mounted_ false, so
	// only the device is undone.
	~LoopDevice()
	{
		if (!dev_.empty()) {
			int lfd = open(dev_.c_str(), O_RDWR | O_CLOEXEC);
			if (lfd >= 0) {
				ioctl(lfd, LOOP_CLR_FD, 0);
				close(lfd);
			}
			unlink(dev_.c_str());
		}
		if (mounted_)
			umount2(dir_.c_str(), MNT_DETACH);
		if (!dir_.empty())
			rmdir(dir_.c_str());
	}
	const std::string &dev() const { return dev_; }
	std::string contents() const { return read_file(dev_); }
	// Sectors the device has written since it was set up.
	long long written_sectors() const
	{
		// /proc/diskstats: major minor name reads ... sectors-written is the 10th field.
		std::string stats = read_file("/proc/diskstats");
		// Cuts off "/dev/", as the statistics list the bare name, for example loop3.
		std::string name = dev_.substr(5);
		size_t at = 0;
		// The blanks on both sides keep loop1 from matching loop10.
		while ((at = stats.find(" " + name + " ", at)) != std::string::npos) {
			// Behind the name come four read counters, then writes completed, writes merged and
			// sectors written, so the wanted value is f[6]. The offset of name length plus 2 steps
			// over the name and both blanks.
			long long f[7];
			if (sscanf(stats.c_str() + at + name.size() + 2, "%lld %lld %lld %lld %lld %lld %lld", &f[0], &f[1],
				   &f[2], &f[3], &f[4], &f[5], &f[6]) == 7)
				return f[6];
			at++;
		}
		return -1;
	}

private:
	std::string dir_, backing_, dev_;
	bool mounted_ = false;
};

class BlockWriter : public testing::Test {
protected:
	void SetUp() override
	{
		if (!SandboxEnv::ok_)
			GTEST_SKIP() << "needs root and namespaces " << SandboxEnv::why_;
		debug_logging();
		log_clear();
		totalBytes = 1;
		numBytes = 0;
	}
	// Stores the bytes as one part of an image, runs update_part on it and returns its code. On
	// success it also checks that the descriptor stands at the next part.
	int write_part(LoopDevice &d, const char *type, const std::string &stored, int64_t offset, bool compressed,
		       upd_sign *sign = nullptr)
	{
		part_info p{};
		p.path = d.dev().c_str();
		p.type = type;
		p.offset = offset;
		// len is the size as stored, so for a compressed part it is the size of the gzip member
		// and not of the inflated data.
		p.len = int64_t(stored.size());
		p.compressed = compressed;
		// What follows the part in the image: its padding and the next part.
		int fd = memfd_with(stored + std::string((4 - stored.size() % 4) % 4, 'p') + "NEXT");
		totalBytes = p.len;
		numBytes = 0;
		int rc = update_part(&p, sign, fd, 0);
		char next[4] = {};
		// Parts are padded to a multiple of 4. sparse_image() has 2124929 bytes, one more than
		// such a multiple, so 3 padding bytes must be gone before "NEXT" is read.
		if (rc == 0) {
			EXPECT_EQ(read(fd, next, 4), 4);
			EXPECT_EQ(std::string(next, 4), "NEXT") << "padding consumed, nothing more";
		}
		close(fd);
		return rc;
	}
};

constexpr size_t kDev = 4 << 20;
// 196608 bytes, so that tests can see whether the area in front of a part keeps its old contents.
constexpr int64_t kOffset = 3 * 65536;

std::string sparse_image()
{
	// Data, a long run of zeros (whole 16 KiB chunks), data again.
	return pattern(20000, 51) + std::string(2 << 20, '\0') + pattern(7777, 52);
}

TEST_F(BlockWriter, DiscardThatZeroesSkipsZeroChunks)
{
	LoopDevice d("tmpfs", kDev, char(0xAA));
	ASSERT_FALSE(d.dev().empty());
	std::string img = sparse_image();
	// The kernel's counter keeps running, so only the difference around the write says anything.
	long long before = d.written_sectors();
	ASSERT_EQ(write_part(d, "raw", img, kOffset, false), 0) << log_text();
	std::string c = d.contents();
	EXPECT_TRUE(c.substr(0, size_t(kOffset)) == std::string(size_t(kOffset), char(0xAA))) << "in front of the part: untouched";
	EXPECT_TRUE(c.substr(size_t(kOffset), img.size()) == img);
	EXPECT_TRUE(c.substr(size_t(kOffset) + img.size()) == std::string(kDev - size_t(kOffset) - img.size(), '\0'))
		<< "the discarded rest reads as zeros";
	// Counted in 16 KiB chunks from the start of the image, 127 of its 130 chunks are all zeros
	// and three hold data. The limit of half the image is therefore generous. The factor 512 is
	// the sector size of these statistics.
	long long written = (d.written_sectors() - before) * 512;
	EXPECT_LT(written, (long long)(img.size() / 2)) << "zero chunks are skipped, not written";
	// The second number is a length, not an end: 4194304 - 196608 = 3997696, the rest of the
	// device.
	EXPECT_NE(log_text().find("bdev_prepare: discarding 196608 to 3997696"), std::string::npos) << log_text();
}

TEST_F(BlockWriter, WithoutDiscardTheFirstBlockIsZeroedAndEverythingWritten)
{
	LoopDevice d("ramfs", kDev, char(0xAA));
	ASSERT_FALSE(d.dev().empty());
	// Most of this image is zeros on purpose. Skipping them here would leave the old 0xAA bytes
	// inside the part.
	std::string img = pattern(5000, 53) + std::string(100000, '\0');
	long long before = d.written_sectors();
	ASSERT_EQ(write_part(d, "ext4", img, kOffset, false), 0) << log_text();
	std::string log = log_text();
	EXPECT_NE(log.find("bdev_prepare: ioctl(BLKDISCARD): "), std::string::npos) << log;
	EXPECT_NE(log.find("discarding blocks failed or unsupported: Zero out first block."), std::string::npos);
	std::string c = d.contents();
	EXPECT_TRUE(c.substr(size_t(kOffset), img.size()) == img);
	EXPECT_TRUE(c.substr(size_t(kOffset) + img.size(), 100) == std::string(100, char(0xAA)))
		<< "without discard the area after the part keeps its old bytes";
	long long written = (d.written_sectors() - before) * 512;
	EXPECT_GE(written, (long long)img.size()) << "all-zero chunks are written too";
}

#ifdef NOZEROFS_PROGRAM
// A FUSE file whose hole punching succeeds and zeroes nothing: the loop
// device over it discards "successfully" but keeps its old contents.
class NoZeroFs {
public:
	// Starts the file system in a child process and waits up to 500 times 10 ms for its file to
	// appear with the right size. A timeout leaves ok() false, which the caller has to check.
	explicit NoZeroFs(size_t size)
	{
		mkdir(mnt_, 0700);
		pid_ = fork();
		if (pid_ == 0) {
			execl(NOZEROFS_PROGRAM, NOZEROFS_PROGRAM, mnt_, std::to_string(size).c_str(), nullptr);
			// Reached only if the exec failed. _exit keeps the child from running on as a second
			// copy of the test program or its exit handlers.
			_exit(127);
		}
		struct stat st;
		for (int i = 0; i < 500; i++) {
			if (stat(disk().c_str(), &st) == 0 && size_t(st.st_size) == size) {
				ok_ = true;
				break;
			}
			usleep(10000);
		}
	}
	~NoZeroFs()
	{
		// The mount is detached first, then the child is ended and reaped; the directory can be
		// removed only when nothing is mounted on it.
		umount2(mnt_, MNT_DETACH);
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		rmdir(mnt_);
	}
	bool ok() const { return ok_; }
	std::string disk() const { return std::string(mnt_) + "/disk"; }

private:
	const char *mnt_ = "/tmp/nozerofs";
	pid_t pid_ = -1;
	bool ok_ = false;
};

TEST_F(BlockWriter, DiscardThatDoesNotZeroIsDetected)
{
	// Declared before the loop device so that it is destroyed after it: the device must let go of
	// its backing file while the file system still serves it.
	NoZeroFs fs(kDev);
	ASSERT_TRUE(fs.ok());
	LoopDevice d(fs.disk());
	ASSERT_FALSE(d.dev().empty());
	// The first MiB is 20000 bytes of data and zeros to the end, so zero chunks wrongly skipped
	// would show the old 0xAA bytes.
	std::string img = sparse_image().substr(0, 1 << 20);
	long long before = d.written_sectors();
	ASSERT_EQ(write_part(d, "raw", img, kOffset, false), 0) << log_text();
	std::string log = log_text();
	EXPECT_EQ(log.find("ioctl(BLKDISCARD)"), std::string::npos) << "the discard itself succeeds: " << log;
	EXPECT_NE(log.find("bdev_prepare: discard does not zero out blocks"), std::string::npos) << log;
	EXPECT_NE(log.find("discarding blocks failed or unsupported: Zero out first block."), std::string::npos);
	std::string c = d.contents();
	EXPECT_TRUE(c.substr(size_t(kOffset), img.size()) == img) << "zero chunks were written, not skipped";
	long long written = (d.written_sectors() - before) * 512;
	EXPECT_GE(written, (long long)img.size());
}
#endif

TEST_F(BlockWriter, TooBigForThePartitionIsRefusedBeforeWriting)
{
	LoopDevice d("tmpfs", 1 << 20, char(0x11));
	ASSERT_FALSE(d.dev().empty());
	// Behind the offset there is room for 1048576 - 65536 = 983040 bytes; this image has one more,
	// and pop_back below makes it fit exactly.
	std::string img = pattern((1 << 20) - 65536 + 1, 54);
	EXPECT_EQ(write_part(d, "raw", img, 65536, false), 15);
	EXPECT_NE(log_text().find("bdev_prepare: image too big for partition"), std::string::npos);
	// The whole device is compared, so a discard or a zeroed first block ahead of the size check
	// would show as well.
	EXPECT_TRUE(d.contents() == std::string(1 << 20, char(0x11)));
	img.pop_back();
	EXPECT_EQ(write_part(d, "raw", img, 65536, false), 0) << "an exact fit is fine";
}

TEST_F(BlockWriter, CompressedPartIsInflatedOntoTheDevice)
{
	LoopDevice d("tmpfs", kDev, char(0x33));
	ASSERT_FALSE(d.dev().empty());
	std::string data = sparse_image();
	std::string member = gzip(data, "rootfs.ext2");
	// The member is signed, not the inflated data, because the digest is taken over the bytes as
	// they stand in the image.
	std::string sig = sign(member, "duzivazod");
	upd_sign *s = verify_init(reinterpret_cast<const unsigned char *>(sig.data()), int(sig.size()));
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(write_part(d, "raw", member, 0, true, s), 0) << log_text();
	EXPECT_TRUE(d.contents().substr(0, data.size()) == data);
	// update_part only feeds the state; finishing and freeing it stay with the caller.
	EXPECT_EQ(verify_finish(s), 0) << "the digest covers the member as stored, header included";
	free(s);
	// 22 is the fixed 10 bytes, the 11 letters of rootfs.ext2 and the closing NUL.
	EXPECT_NE(log_text().find("update_part: compressed, skip 22 bytes header"), std::string::npos) << log_text();
}

TEST_F(BlockWriter, BadCompressedDataFails)
{
	LoopDevice d("tmpfs", kDev, char(0x33));
	ASSERT_FALSE(d.dev().empty());
	std::string member = gzip(pattern(100000, 55));
	std::string not_gzip = member;
	// Byte 2 of a gzip header is the method, and 8 is the only one in use, so this part fails at
	// its header.
	not_gzip[2] = 9;
	EXPECT_EQ(write_part(d, "raw", not_gzip, 0, true), 15);
	EXPECT_NE(log_text().find("update_part: invalid compressed data"), std::string::npos);
	std::string corrupt = member;
	// The 10 fixed bytes and the name "part.bin" with its NUL fill offsets 0 to 18, so 19 is the
	// first deflate byte. The header stays valid and the failure has to come from inflating.
	corrupt[19] = char(0x07);  // first block of type 3
	EXPECT_EQ(write_part(d, "raw", corrupt, 0, true), 15);
	// The header and all data up to the cut are good, so only the missing end of the stream can
	// give it away.
	std::string cut = member.substr(0, member.size() / 2);
	EXPECT_EQ(write_part(d, "raw", cut, 0, true), 15) << "a stream that never ends is not a part";
}

TEST_F(BlockWriter, UnknownTypeAndMissingDevice)
{
	part_info p{};
	p.path = "/dev/loop-none";
	p.type = "vfat";
	p.len = 4;
	// Both failures in this test return 18, so the log text is what tells an unknown type from a
	// device that cannot be opened.
	EXPECT_EQ(update_part(&p, nullptr, 0, 0), 18);
	EXPECT_NE(log_text().find("get_part_type: part_type for vfat not found"), std::string::npos);
	p.type = "raw";
	EXPECT_EQ(update_part(&p, nullptr, 0, 0), 18);
	EXPECT_NE(log_text().find("update_part: opening part /dev/loop-none: 2: No such file or directory"), std::string::npos)
		<< log_text();
}

TEST_F(BlockWriter, MountPartTriesExtTypesInOrder)
{
	LoopDevice d("tmpfs", kDev, 0);
	ASSERT_FALSE(d.dev().empty());
	ASSERT_EQ(system(("mkfs.ext2 -q -F " + d.dev() + " >/dev/null 2>&1").c_str()), 0);
	mkdir("/tmp/mnt-part", 0700);
	part_info p{};
	p.path = d.dev().c_str();
	p.type = "ext2";
	EXPECT_EQ(mount_part(&p, "/tmp/mnt-part"), 0);
	std::string log = log_text();
	// A type that was not tried yields npos, the largest value, so a < c also holds when ext4
	// mounted at once and ext2 was not reached. A missing ext3 line is allowed explicitly below
	// for the same reason.
	size_t a = log.find("as ext4"), b = log.find("as ext3"), c = log.find("as ext2");
	ASSERT_NE(a, std::string::npos) << log;
	EXPECT_TRUE(b == std::string::npos || (a < b && b < c)) << log;
	EXPECT_TRUE(a < c) << log;
	// Unmounted here because the same directory is used again for the ubifs attempt and removed at
	// the end.
	umount2("/tmp/mnt-part", MNT_DETACH);

	// Without an empty log the ext lines of the first call would break the check that ubifs tries
	// no ext type.
	log_clear();
	p.type = "ubifs";
	EXPECT_EQ(mount_part(&p, "/tmp/mnt-part"), 15);
	log = log_text();
	EXPECT_NE(log.find("mount_part: mount " + d.dev() + " as ubifs: -1"), std::string::npos) << log;
	EXPECT_EQ(log.find("as ext"), std::string::npos);
	EXPECT_NE(log.find("mount_part: unable to mount " + d.dev() + " as ubifs: "), std::string::npos);
	rmdir("/tmp/mnt-part");
}

// ---- UBI writer on the simulation ---------------------------------------

class UbiWriter : public testing::Test {
protected:
	void SetUp() override
	{
		if (!SandboxEnv::ok_)
			GTEST_SKIP() << SandboxEnv::why_;
		std::string err;
		ASSERT_TRUE(world_.start(flashsim::Config::phone(4, 20), &err)) << err;
		debug_logging();
		log_clear();
	}
	// googletest calls this even when SetUp skipped or failed, so stop() has to cope with a world
	// that was not started.
	void TearDown() override { world_.stop(); }
	flashsim::World world_;
};

TEST_F(UbiWriter, PrepareOnlyLeavesTheVolumeUnusable)
{
	int v = world_.vol_index("uImage2");
	world_.fill_volume(v, {1, 2, 3, 4});
	part_info p{};
	// p.path is a bare pointer, so the string has to be a named variable that lives through the
	// call.
	std::string path = world_.vol_path(v);
	p.path = path.c_str();
	p.type = "ubifs";
	p.len = 300000;
	// Descriptor -1 asks for preparation only: the volume update is started with its full length
	// announced and no data follows. The update marker therefore stays set and the old contents no
	// longer count as valid.
	EXPECT_EQ(update_part(&p, nullptr, -1, 0), 0);
	EXPECT_EQ(world_.vol(v).upd_marker, 1u);
	EXPECT_EQ(world_.vol(v).upd_bytes, 300000u);
	EXPECT_FALSE(world_.volume_holds(v, {1, 2, 3, 4}));
	// In a dry run nothing is opened at all.
	int s = world_.vol_index("script2");
	world_.fill_volume(s, {9, 9});
	std::string spath = world_.vol_path(s);
	p.path = spath.c_str();
	// The last argument selects the dry run; the volume must still hold its old data afterwards.
	EXPECT_EQ(update_part(&p, nullptr, -1, 1), 0);
	EXPECT_TRUE(world_.volume_holds(s, {9, 9}));
}

TEST_F(UbiWriter, WritesWholeEraseblocksAndReportsProgressAtMiBBoundaries)
{
	int v = world_.vol_index("rootfs");
	std::string data = pattern(2 * 1048576, 61);  // ends exactly on a MiB boundary
	part_info p{};
	std::string path = world_.vol_path(v);
	p.path = path.c_str();
	p.type = "ubifs";
	p.len = int64_t(data.size());
	int fd = memfd_with(data);
	totalBytes = p.len;
	numBytes = 0;
	ASSERT_EQ(update_part(&p, nullptr, fd, 0), 0) << log_text();
	close(fd);
	EXPECT_TRUE(world_.volume_holds(v, std::vector<uint8_t>(data.begin(), data.end())));
	std::string log = log_text();
	EXPECT_NE(log.find("update_part: 1048576 bytes written."), std::string::npos) << log;
	EXPECT_NE(log.find("update_part: 2097152 bytes written."), std::string::npos);
	// The data ends exactly at the second boundary, so a third message would mean progress was
	// rounded up or reported once more at the end.
	EXPECT_EQ(log.find("update_part: 3145728 bytes written."), std::string::npos);
}

struct PadCase {
	size_t len;
	size_t pad;
};

// Takes the sandbox and simulation setup from UbiWriter and adds the parameter, so each length
// runs on a freshly started world.
class Padding : public UbiWriter, public testing::WithParamInterface<PadCase> {};

TEST_P(Padding, ExactlyTheAlignmentBytesAreSkipped)
{
	const auto &c = GetParam();
	int v = world_.vol_index("script1");
	std::string data = pattern(c.len, 70);
	std::string stream = data + std::string(c.pad, 'P') + "NEXT";
	part_info p{};
	std::string path = world_.vol_path(v);
	p.path = path.c_str();
	p.type = "ubifs";
	p.len = int64_t(c.len);
	int fd = memfd_with(stream);
	EXPECT_EQ(update_part(&p, nullptr, fd, 0), 0);
	// The position shows exactly how much was consumed: one byte too few or too many would shift
	// every later part in the image.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.len + c.pad));
	close(fd);
	EXPECT_TRUE(world_.volume_holds(v, std::vector<uint8_t>(data.begin(), data.end())));
}

// pad is what brings len to a multiple of 4 and is 0 when it already is one: 5 needs 3, and 129026
// = 4 * 32256 + 2 needs 2.
INSTANTIATE_TEST_SUITE_P(Lengths, Padding,
			 testing::Values(PadCase{3, 1}, PadCase{4, 0}, PadCase{5, 3}, PadCase{129026, 2}));

} // namespace
