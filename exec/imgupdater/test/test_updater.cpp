// ctest-labels: sandbox
// The imgupdater program, run as the phone runs it, against the flash
// simulation mounted over the real device paths in a private namespace.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <map>
#include <thread>
#include <sstream>

#include "flashsim_harness.h"
#include "imgtest.h"

using namespace imgtest;

namespace {

// An empty path means the program is not built; the fixture and the usage test skip on it instead
// of failing.
std::string program()
{
	return flashsim::built_program("imgupdater");
}

// Enters the sandbox once, before the first test. The result is kept in static members and not
// asserted here, so that tests can skip with the reason on a machine that does not allow
// namespaces.
class SandboxEnv : public testing::Environment {
public:
	void SetUp() override { ok_ = flashsim::enter_sandbox(&why_); }
	static bool ok_;
	static std::string why_;
};
bool SandboxEnv::ok_ = false;
std::string SandboxEnv::why_;
// Registered from a static initializer, which runs before main and so before the tests start.
// GoogleTest takes ownership of the object and deletes it; the pointer exists just to give the
// call a place at namespace scope.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new SandboxEnv);

std::vector<uint8_t> bytes(const std::string &s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

// run() fills this by position, so the order of the fields matters.
struct Outcome {
	int status;
	std::string out;
	std::string log;
};

// Gives each test its own simulated flash, a default image in img_ and helpers to run the program
// on them. A test usually plants a marker, runs update() or run(), then reads the result from the
// simulation itself with marker(), holds() and vol(), so the program's own report is not what
// proves a write.
class Updater : public testing::Test {
protected:
	void SetUp() override
	{
		if (!SandboxEnv::ok_)
			GTEST_SKIP() << "no namespaces: " << SandboxEnv::why_;
		if (program().empty())
			GTEST_SKIP() << "imgupdater not built";
		// config() is virtual, so a derived fixture starts the same world with a different flash
		// layout. If the start fails, the test body does not run, but TearDown does.
		std::string err;
		ASSERT_TRUE(world_.start(config(), &err)) << err;
		// The sizes cover different paddings to a multiple of four: the script has 32 bytes and
		// needs none, the kernel (300001) needs three, the rootfs (500002) needs two.
		img_.parts[0] = "setenv bootargs console=ttymxc0\n";
		img_.parts[1] = pattern(300001, 11);
		img_.parts[2] = pattern(500002, 12);
	}
	void TearDown() override
	{
		// The sandbox outlives a test, so a command line left mounted would set the device type
		// for the tests after it. MNT_DETACH unmounts even if something still has the file open.
		if (cmdline_bound_)
			umount2("/proc/cmdline", MNT_DETACH);
		world_.stop();
	}
	virtual flashsim::Config config() { return flashsim::Config::phone(16, 32); }

	// Puts the program path before the arguments. Death by a signal is reported here together with
	// stderr, which Outcome does not carry, so callers need to judge just the exit status.
	Outcome run(std::vector<std::string> args, const flashsim::RunOptions &opts = {})
	{
		args.insert(args.begin(), program());
		flashsim::RunResult r = flashsim::run(args, opts);
		EXPECT_EQ(r.signal, 0) << r.err;
		return {r.status, r.out, r.log};
	}
	// Runs the program on an image file, whose path goes after the options. A caller's args
	// replace the defaults completely, including -r: without it the program looks up the root
	// device in the mount table, and a root on the shared rootfs volume would force a dry run.
	// Each call overwrites the same file.
	Outcome update(const std::string &image, std::vector<std::string> args = {"-v", "-r", "/dev/mmcblk0p2"})
	{
		std::string path = "/tmp/fw.img";
		EXPECT_TRUE(write_file(path, image));
		args.push_back(path);
		return run(args);
	}
	// Reads the marker as the boot loader would, not through the program. The tests expect 0 where
	// no marker has been written.
	int marker() { return world_.boot_loader_marker(world_.mtd_index("mtd1")); }
	// Meant for a marker block that is still empty. The log grows downwards and the lowest written
	// page counts, so a page written here above an existing log would not change the result.
	void set_marker(int set)
	{
		// What a previous switch left: one marker page at the top of block 1.
		std::string page(flashsim::kPage, char(set));
		// Block 1 runs from kBlock to 2 * kBlock, so this offset is its last page, where a new log
		// begins.
		world_.program(world_.mtd_index("mtd1"), 2 * flashsim::kBlock - flashsim::kPage, page.data(), page.size());
	}
	bool holds(const char *vol, const std::string &content)
	{
		return world_.volume_holds(world_.vol_index(vol), bytes(content));
	}
	// Returns a reference, so a test can read the update state and also plant a fault, such as
	// fail_write, before a run.
	flashsim::VolState &vol(const char *name) { return world_.vol(world_.vol_index(name)); }
	// Covers /proc/cmdline with a file of our own, which the program then reads in place of the
	// kernel's. Unmount before calling this again: mounts stack, and TearDown takes off one.
	void device_type_id(int id)
	{
		std::string f = "/tmp/cmdline";
		ASSERT_TRUE(write_file(f, "console=ttymxc0 id=" + std::to_string(id) + " quiet\n"));
		ASSERT_EQ(mount(f.c_str(), "/proc/cmdline", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
		// Set after the mount has succeeded, so TearDown does not unmount the real file.
		cmdline_bound_ = true;
	}

	flashsim::World world_;
	image_spec img_;
	bool cmdline_bound_ = false;
};

TEST_F(Updater, UpdatesTheInactiveSetAndFlipsBothWays)
{
	Outcome r = update(image(img_));
	ASSERT_EQ(r.status, 0) << r.log;
	// With no marker the program falls back to set 1 as active, so set 2 is the target of this
	// first run.
	EXPECT_NE(r.log.find("find_update_part: bootmarker -1 invalid, using 1."), std::string::npos) << r.log;
	// /dev/ubi0_3 is uImage2, the kernel of set 2. The size is that of the part without its three
	// padding bytes.
	EXPECT_NE(r.log.find("do_update: Updating kernel volume /dev/ubi0_3 (size=300001 bytes)"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("verify_finish: firmware signature check ok"), std::string::npos);
	EXPECT_EQ(marker(), 2);
	EXPECT_TRUE(holds("script2", img_.parts[0]));
	EXPECT_TRUE(holds("uImage2", img_.parts[1]));
	EXPECT_TRUE(holds("rootfs", img_.parts[2]));
	EXPECT_EQ(vol("script1").update_count, 0u) << "the active set is never touched";
	EXPECT_EQ(r.out, "") << "nothing on stdout without -p";

	// Just the kernel changes, so the two kernel volumes tell which set this run wrote: marker 2
	// makes set 1 the target.
	image_spec next = img_;
	next.parts[1] = pattern(200003, 13);
	r = update(image(next));
	ASSERT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 1);
	EXPECT_TRUE(holds("uImage1", next.parts[1]));
	EXPECT_TRUE(holds("uImage2", img_.parts[1])) << "the set now inactive keeps the previous release";

	// -c rewrites the active set (1) and leaves the marker.
	image_spec third = img_;
	// A script that differs from the earlier ones shows that set 1 was written again, though it is
	// the active set.
	third.parts[0] = "third\n";
	r = update(image(third), {"-c", "-r", "/dev/mmcblk0p2"});
	ASSERT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 1);
	EXPECT_TRUE(holds("script1", third.parts[0]));
}

// Without a file name the image is read from standard input. Marker 2 makes set 1 the target.
TEST_F(Updater, ImageFromStandardInput)
{
	set_marker(2);
	flashsim::RunOptions o;
	o.stdin_data = image(img_);
	Outcome r = run({"-r", "/dev/mmcblk0p2"}, o);
	ASSERT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 1);
	EXPECT_TRUE(holds("script1", img_.parts[0]));
	EXPECT_TRUE(holds("uImage1", img_.parts[1]));
}

TEST_F(Updater, ImageFromAPipeThatDeliversOneByteAtATime)
{
	set_marker(2);
	const std::string im = image(img_);
	int p[2];
	// Close-on-exec keeps the updater from inheriting stray copies of the pipe ends next to its
	// standard input.
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	// Header, size table and signature one byte per read, then the parts
	// in one stream.
	pid_t writer = fork();
	if (writer == 0) {
		close(p[0]);
		// One entry of 1 for each byte in front of the first part, so reads there come back short
		// and the program has to go on reading until each field is complete.
		std::vector<size_t> first(part_offset(img_, 0), 1);
		// _exit, not exit: the child is a copy of the test process and must not run its exit
		// handlers or flush its buffered output a second time.
		_exit(dribble(p[1], p[1], im, first, 0) ? 0 : 1);
	}
	// The writer must hold the last write end, or the reader would never see the end of the
	// stream.
	close(p[1]);
	flashsim::RunOptions o;
	o.stdin_fd = p[0];
	Outcome r = run({"-r", "/dev/mmcblk0p2"}, o);
	// Must come before waitpid. If the updater stops early, the writer may be blocked on a full
	// pipe; closing the last read end makes its write fail, and the wait can return.
	close(p[0]);
	int st = 0;
	waitpid(writer, &st, 0);
	ASSERT_EQ(r.status, 0) << r.log;
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the writer could not feed the whole image";
	EXPECT_EQ(marker(), 1);
	EXPECT_TRUE(holds("script1", img_.parts[0]));
	EXPECT_TRUE(holds("uImage1", img_.parts[1]));
	EXPECT_TRUE(holds("rootfs", img_.parts[2]));
}

// The parts are streamed into their volumes before the signature can be judged, so a bad image
// does overwrite the inactive set and the rootfs. What protects the phone is that the volumes stay
// marked as interrupted updates and the boot marker does not move.
TEST_F(Updater, BadSignatureInvalidatesAllThreeAndKeepsTheMarker)
{
	set_marker(1);
	image_spec bad = img_;
	// The image is well-formed and differs from a good one in the signing key, so it gets as far
	// as the signature check.
	bad.key = "other";
	Outcome r = update(image(bad));
	EXPECT_EQ(r.status, 16) << r.log;
	EXPECT_NE(r.log.find("verify_finish: firmware signature check failed"), std::string::npos) << r.log;
	EXPECT_EQ(marker(), 1);
	for (const char *v : {"script2", "uImage2", "rootfs"})
		EXPECT_EQ(vol(v).upd_marker, 1u) << v << " must be left as an interrupted update";
	EXPECT_EQ(vol("uImage1").upd_marker, 0u);

	// The next good image repairs them and switches.
	r = update(image(img_));
	// The marker still names set 1, so this run targets the same three volumes; a complete update
	// clears their interrupted state.
	ASSERT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 2);
	for (const char *v : {"script2", "uImage2", "rootfs"})
		EXPECT_EQ(vol(v).upd_marker, 0u) << v;
	EXPECT_TRUE(holds("rootfs", img_.parts[2]));
}

TEST_F(Updater, DryRunReadsEverythingAndWritesNothing)
{
	set_marker(2);
	// Clears the trace, so that the VOLUP search at the end covers these two runs alone.
	world_.reset_counters();
	Outcome r = update(image(img_), {"-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 0) << r.log;
	// A dry run still verifies: the bad signature gives the same status 16 as a real update.
	image_spec bad = img_;
	bad.key = "other";
	r = update(image(bad), {"-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 16) << r.log;
	EXPECT_EQ(marker(), 2);
	// The sum is zero just when both are, so one check covers finished and interrupted updates.
	for (const auto &v : world_.config().vols)
		EXPECT_EQ(vol(v.name.c_str()).update_count + vol(v.name.c_str()).upd_marker, 0u) << v.name;
	EXPECT_EQ(world_.trace_text().find("VOLUP"), std::string::npos) << world_.trace_text();
}

// The rootfs volume is shared by both sets, so an update would overwrite the file system the phone
// is running from. The two names are two spellings of that same volume.
TEST_F(Updater, RunningFromTheSharedRootForcesADryRun)
{
	set_marker(2);
	for (const char *root : {"ubi0:rootfs", "/dev/ubi0_4"}) {
		Outcome r = update(image(img_), {"-v", "-r", root});
		EXPECT_EQ(r.status, 0) << r.log;
		EXPECT_NE(r.log.find(std::string("find_update_part: Root device ") + root + " is mounted, forcing dry-run"),
			  std::string::npos)
			<< r.log;
		EXPECT_NE(r.log.find("(DRY_RUN)"), std::string::npos);
		// The marker is not read: set 1 is assumed active, set 2 the target.
		EXPECT_NE(r.log.find("do_update: Updating script volume /dev/ubi0_2"), std::string::npos) << r.log;
		r = run({"-r", root, "-i"});
		EXPECT_EQ(r.out, "parts[0].path=/dev/ubi0_2\nparts[1].path=/dev/ubi0_3\nparts[2].path=/dev/ubi0_4\n");
	}
	EXPECT_EQ(marker(), 2);
	EXPECT_EQ(vol("rootfs").update_count + vol("rootfs").upd_marker, 0u);
	// Another UBI volume as root is no reason for a dry run.
	Outcome r = update(image(img_), {"-r", "ubi0:rootfs_b"});
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 1);
}

// No -r is given, so the program has to find the root itself. The table has two entries for "/",
// and the later one, which names the UBI volume, must win over the initial "rootfs" line.
TEST_F(Updater, RootDeviceFromTheMountTable)
{
	set_marker(1);
	std::string table = "rootfs / rootfs rw 0 0\nubi0:rootfs / ubifs ro,relatime 0 0\nproc /proc proc rw 0 0\n";
	ASSERT_TRUE(write_file("/tmp/mounts", table));
	flashsim::RunOptions o;
	// The child's /proc/self/mounts, seen through its own pid.
	o.before_exec = [](pid_t pid) {
		// /proc/self would name the test process here, so the path is built from the child's pid.
		// The mount is made before exec, so the program sees the table from its start.
		std::string target = "/proc/" + std::to_string(pid) + "/mounts";
		EXPECT_EQ(mount("/tmp/mounts", target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
	};
	// Written by hand because update() does not take RunOptions.
	ASSERT_TRUE(write_file("/tmp/fw.img", image(img_)));
	Outcome r = run({"-v", "/tmp/fw.img"}, o);
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_NE(r.log.find("find_root: rootfs: ubi0:rootfs"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("forcing dry-run"), std::string::npos) << r.log;
	EXPECT_EQ(marker(), 1);
}

TEST_F(Updater, SwitchOnly)
{
	Outcome r = run({"-s"});
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 2) << "empty marker counts as 1";
	r = run({"-s"});
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(marker(), 1);
	// Both options cancel the switch: -c keeps the active set and -n writes nothing, yet the run
	// still counts as a success.
	for (auto extra : {"-c", "-n"}) {
		r = run({"-s", extra});
		EXPECT_EQ(r.status, 0) << r.log;
		EXPECT_EQ(marker(), 1) << extra;
	}
	for (const auto &v : world_.config().vols)
		EXPECT_EQ(vol(v.name.c_str()).update_count, 0u);
}

TEST_F(Updater, ProgressIsStrictlyIncreasingAndAloneOnStdout)
{
	// 1500000 bytes pass one MiB boundary (1048576); 3 * 1048576 + 5 ends five bytes past the
	// third.
	img_.parts[1] = pattern(1500000, 21);
	img_.parts[2] = pattern(3 * 1048576 + 5, 22);
	Outcome r = update(image(img_), {"-p", "-r", "/dev/mmcblk0p2"});
	ASSERT_EQ(r.status, 0) << r.log;
	std::istringstream in(r.out);
	std::string line;
	// Starts at -1 so that a first line of 0 would pass the strict comparison.
	int last = -1, lines = 0;
	while (std::getline(in, line)) {
		ASSERT_FALSE(line.empty());
		// Fatal on purpose: std::stoi below throws on text without a number.
		ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << "not a number: " << line;
		int v = std::stoi(line);
		EXPECT_GT(v, last);
		EXPECT_LE(v, 100);
		last = v;
		lines++;
	}
	// One line per MiB boundary crossed: 1 in the kernel, 3 in the rootfs.
	EXPECT_EQ(lines, 4) << r.out;
	EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(Updater, PaddingIsNotSignedEveryPartByteIs)
{
	img_.parts[0] = "abc";  // one padding byte
	img_.parts[1] = pattern(1001, 31);  // three
	img_.parts[2] = pattern(2002, 32);  // two
	std::string good = image(img_);
	auto dry = [&](const std::string &im) { return update(im, {"-n", "-r", "/dev/mmcblk0p2"}).status; };
	for (int i = 0; i < 3; i++) {
		// The first byte after the part's data, which is its first padding byte.
		size_t pad = part_offset(img_, i) + img_.parts[i].size();
		std::string p = good;
		p[pad] = 'P';
		EXPECT_EQ(dry(p), 0) << "padding after part " << i;
		// First, middle and last byte of the part; for "abc" these are 0, 1 and 2. The XOR flips
		// one bit, so the byte is sure to change.
		for (size_t at : {size_t(0), img_.parts[i].size() / 2, img_.parts[i].size() - 1}) {
			std::string c = good;
			c[part_offset(img_, i) + at] ^= 0x20;
			EXPECT_EQ(dry(c), 16) << "part " << i << " byte " << at;
		}
	}
	// Header, size table extras and their data are outside the signature too.
	image_spec extra = img_;
	// Two more entries in the size table. Their 4160 bytes of data are appended by hand on the
	// next line.
	extra.extra = {64, 4096};
	std::string e = image(extra) + std::string(64 + 4096, 'E');
	EXPECT_EQ(dry(e), 0);
	image_spec crc = img_;
	// A wrong header checksum is just logged; the signature decides, so the status is still 0.
	crc.good_crc = false;
	Outcome r = update(image(crc), {"-v", "-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.log.find("uboot_image_skip_header: wrong crc, calc="), std::string::npos) << r.log;
}

// On this device type three keys are tried in turn, and each failure but the last logs the key to
// be tried next. An image signed with the third key therefore leaves two failure messages and then
// the success, and the positions in the log prove the order.
TEST_F(Updater, KeyOrderDependsOnTheDeviceType)
{
	image_spec staging = img_;
	staging.key = "norlix_staging";
	std::string im = image(staging);
	device_type_id(4);  // pelka: type 19
	Outcome r = update(im, {"-v", "-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 0) << r.log;
	const std::string l1 = "verify_finish: firmware signature check failed with DOVODUD key, checking Norlix production";
	const std::string l2 = "verify_finish: firmware signature check failed with Norlix production key, checking Norlix staging";
	size_t a = r.log.find(l1), b = r.log.find(l2), c = r.log.find("verify_finish: firmware signature check ok");
	ASSERT_NE(a, std::string::npos) << r.log;
	ASSERT_NE(b, std::string::npos);
	ASSERT_NE(c, std::string::npos);
	EXPECT_LT(a, b);
	EXPECT_LT(b, c);

	image_spec production = img_;
	production.key = "norlix_production";
	r = update(image(production), {"-v", "-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 0);
	// The first key still fails, but the second one fits, so the message that announces the third
	// must be absent.
	EXPECT_NE(r.log.find(l1), std::string::npos);
	EXPECT_EQ(r.log.find(l2), std::string::npos) << "production key found on the second try";

	// Has to go before the second device_type_id(), or its mount would lie on top of this one.
	// Clearing the flag keeps TearDown right should the next mount fail.
	umount2("/proc/cmdline", MNT_DETACH);
	cmdline_bound_ = false;
	device_type_id(0);  // another model: only the family key
	// The same staging image that passed above now fails, since the further keys are not tried for
	// this device.
	r = update(im, {"-v", "-n", "-r", "/dev/mmcblk0p2"});
	EXPECT_EQ(r.status, 16);
	EXPECT_EQ(r.log.find(l1), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("verify_finish: firmware signature check failed"), std::string::npos);
}

// make may change the spec before building the image or patch the finished bytes; message is a
// piece of text that the log must contain.
struct BadImage {
	const char *what;
	std::function<std::string(image_spec &)> make;
	int status;
	const char *message;
};

TEST_F(Updater, InvalidImagesAreRefusedBeforeAnythingIsWritten)
{
	set_marker(1);
	const std::vector<BadImage> cases = {
		{"wrong target", [](image_spec &s) { s.name = "duzivazod 1.0"; return image(s); }, 15,
		 "uboot_image_skip_header: Image for wrong target duzivazod"},
		{"longer target", [](image_spec &s) { s.name = "DUZIVAZODX 1.0"; return image(s); }, 15,
		 "uboot_image_skip_header: Image for wrong target DUZIVAZODX"},
		{"signature too big",
		 [](image_spec &s) {
			 // The size table follows the 64-byte image header as big-endian 32-bit words, the
			 // signature size first. Setting its two low bytes to 02 01 gives 2 * 256 + 1 = 513.
			 std::string im = image(s);
			 im[64 + 2] = 0x02;
			 im[64 + 3] = 0x01;  // 513
			 return im;
		 },
		 15, "do_update: invalid image: signature size (513) too big"},
		{"kernel size zero",
		 [](image_spec &s) {
			 std::string im = image(s);
			 // The third word of the table, after signature and script, is the kernel size.
			 memset(&im[64 + 8], 0, 4);
			 return im;
		 },
		 15, "do_update: invalid image: kernel part missing"},
		{"cut in the size table", [](image_spec &s) { return image(s).substr(0, 64 + 10); }, 15,
		 "do_update: error reading header - -1"},
		{"short header", [](image_spec &s) { return image(s).substr(0, 40); }, 15, "uboot_image_skip_header: read: "},
		{"ends inside the kernel", [](image_spec &s) { return image(s).substr(0, part_offset(s, 1) + 1000); }, 15,
		 "update_part: premature end-of-file"},
	};
	for (const auto &c : cases) {
		// A fresh copy for each case, because make may modify it.
		image_spec s = img_;
		world_.reset_counters();
		Outcome r = update(c.make(s));
		EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.log;
		EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what << "\n" << r.log;
		EXPECT_EQ(marker(), 1) << c.what;
	}
	// The volume checks stand after the loop and so judge the cases together. The last one, cut
	// 1000 bytes into the kernel, does begin to write: uImage2 stays marked as interrupted, while
	// the rootfs, which comes after it, is not reached.
	EXPECT_EQ(vol("rootfs").update_count + vol("rootfs").upd_marker, 0u);
	EXPECT_EQ(vol("uImage2").upd_marker, 1u) << "the volume cut short is left unusable";

	// A name without a space carries no target: accepted with a warning.
	image_spec plain = img_;
	plain.name = "DUZIVAZOD";
	Outcome r = update(image(plain));
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_NE(r.log.find("uboot_image_skip_header: No target information in image, name=DUZIVAZOD"), std::string::npos);
	// This full update also repairs the uImage2 volume that the last bad image left behind.
	EXPECT_EQ(marker(), 2);
}

// Parts are written in the order script, kernel, rootfs. A fault in the kernel volume therefore
// leaves a new script, an untouched rootfs and the old marker, so the active set still boots.
TEST_F(Updater, WriteErrorInsideAPartEndsWith14)
{
	set_marker(1);
	vol("uImage2").fail_write = 1;
	Outcome r = update(image(img_));
	EXPECT_EQ(r.status, 14) << r.log;
	EXPECT_NE(r.log.find("update_part: write: "), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("do_update: Error updating kernel volume"), std::string::npos);
	EXPECT_EQ(marker(), 1);
	EXPECT_EQ(vol("rootfs").update_count + vol("rootfs").upd_marker, 0u) << "later parts are not touched";
	EXPECT_TRUE(holds("script2", img_.parts[0])) << "earlier parts stay as written";
}

TEST_F(Updater, SystemFailuresEndWith18)
{
	// Without the UBI device the partitions cannot be found.
	std::string sys = flashsim::kUbiSysfs;
	// Hides the sysfs directory of the UBI device. The sandbox is shared with the tests that
	// follow, so the name is put back below.
	ASSERT_EQ(rename(sys.c_str(), (sys + ".hidden").c_str()), 0);
	Outcome i = run({"-i"});
	// An exit code of -1, seen as 255 because just the low eight bits survive. An update with the
	// same cause ends with 18.
	EXPECT_EQ(i.status, 255);
	EXPECT_EQ(i.out, "");
	ASSERT_TRUE(write_file("/tmp/fw.img", image(img_)));
	i = run({"-v", "-r", "/dev/mmcblk0p2", "/tmp/fw.img"});
	EXPECT_EQ(i.status, 18);
	EXPECT_NE(i.log.find("find_partitions: opendir: No such file or directory"), std::string::npos) << i.log;
	ASSERT_EQ(rename((sys + ".hidden").c_str(), sys.c_str()), 0);

	Outcome r = run({"-v", "/tmp/does-not-exist.img"});
	EXPECT_EQ(r.status, 18);
	EXPECT_NE(r.log.find("main: error opening firmware file /tmp/does-not-exist.img: "), std::string::npos) << r.log;
}

class UpdaterNoScript2 : public Updater {
	flashsim::Config config() override
	{
		flashsim::Config c = flashsim::Config::phone(16, 32);
		// Goes by position, so it relies on the order of volumes in phone(). The others keep their
		// device names: the kernel of set 2 is still /dev/ubi0_3 in the test below.
		c.vols.erase(c.vols.begin() + 2);  // no "script2"
		return c;
	}
};

TEST_F(UpdaterNoScript2, MissingVolumeFailsBeforeAnyByteIsWritten)
{
	Outcome r = run({"-i"});
	EXPECT_EQ(r.status, 0);
	// A volume that is not found has an empty path, and -i still reports success. The update then
	// fails when it opens that empty path for the script, its first part, so the kernel and rootfs
	// are never begun.
	EXPECT_EQ(r.out, "parts[0].path=\nparts[1].path=/dev/ubi0_3\nparts[2].path=/dev/ubi0_4\n");
	r = update(image(img_));
	EXPECT_EQ(r.status, 18) << r.log;
	EXPECT_NE(r.log.find("update_part: opening part : "), std::string::npos) << r.log;
	EXPECT_EQ(vol("uImage2").update_count + vol("uImage2").upd_marker, 0u);
	EXPECT_EQ(vol("rootfs").update_count + vol("rootfs").upd_marker, 0u);
	EXPECT_EQ(marker(), 0);
}

class UpdaterNoMarker : public Updater {
	flashsim::Config config() override
	{
		flashsim::Config c = flashsim::Config::phone(16, 32);
		// Relies on mtd1 being the last entry.
		c.mtd.pop_back();  // no mtd1
		return c;
	}
};

// With no marker to read, set 1 counts as active and set 2 is written. The switch comes last, so
// its failure costs nothing but the switch itself.
TEST_F(UpdaterNoMarker, MarkerThatCannotBeWrittenEndsWith17)
{
	Outcome r = run({"-s"});
	EXPECT_EQ(r.status, 17) << r.log;
	r = update(image(img_));
	EXPECT_EQ(r.status, 17) << r.log;
	EXPECT_TRUE(holds("uImage2", img_.parts[1])) << "written and verified, only the switch failed";
}

TEST(UpdaterNoWorld, UsageAndInfoWithoutPartitions)
{
	// This is a plain TEST without the fixture, so the skip conditions of Updater::SetUp have to
	// be repeated.
	if (!SandboxEnv::ok_ || program().empty())
		GTEST_SKIP();
	// -x is not among the options in the usage text; it prints the usage like -h and also exits
	// with 0.
	for (const char *opt : {"-h", "-?", "-x"}) {
		flashsim::RunResult r = flashsim::run({program(), opt});
		EXPECT_EQ(r.status, 0) << opt;
		// rfind with position 0 can match just at the start, so this checks that the output begins
		// with the usage line.
		EXPECT_EQ(r.out.rfind("\nUsage: imgupdater [-r current_root_device] [-s] [-n] [-b [-o <offset>]] [-h|?] [-c] [-p] [-i] [<romfile>]\n", 0), 0u)
			<< r.out;
		EXPECT_NE(r.out.find("\t-p: report progress (in %) on stdout\n"), std::string::npos);
		EXPECT_NE(r.out.find("\t-i: print various update information and exit immediately\n"), std::string::npos);
	}
}

// Standard input from a pty whose other side goes away mid-image: the
// read fails with EIO, which is a read error (14), not a short image.
TEST_F(Updater, ReadErrorInsideAPartEndsWith14)
{
	std::string im = image(img_);
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	struct termios t;
	tcgetattr(slave, &t);
	// Raw mode is needed for binary data. With the default settings the terminal would turn each
	// newline byte (0x0a) written to the slave into 0x0d 0x0a and so corrupt the image.
	cfmakeraw(&t);
	tcsetattr(slave, TCSANOW, &t);
	// The updater reads the master side; we write the first part of the
	// image into the slave and then hang up.
	flashsim::RunOptions o;
	// 100000 bytes into the 300001-byte kernel, so the error falls inside a part and not in the
	// header.
	size_t cut = part_offset(img_, 1) + 100000;
	pid_t writer = fork();
	if (writer == 0) {
		// With the child's copy closed, its writes fail instead of blocking should the updater end
		// early.
		close(master);
		size_t done = 0;
		while (done < cut) {
			ssize_t n = write(slave, im.data() + done, std::min<size_t>(4096, cut - done));
			if (n <= 0)
				_exit(1);
			done += size_t(n);
		}
		// Wait for the output to drain, then leave the updater time to read what is buffered,
		// before the exit closes the slave.
		tcdrain(slave);
		usleep(300000);
		_exit(0);
	}
	// The master reports EIO once the last slave descriptor is closed, so a copy held here would
	// keep the hang-up from happening.
	close(slave);
	o.stdin_fd = master;
	Outcome r = run({"-v", "-r", "/dev/mmcblk0p2"}, o);
	int st;
	waitpid(writer, &st, 0);
	close(master);
	EXPECT_EQ(r.status, 14) << r.log;
	EXPECT_NE(r.log.find("update_part: read: Input/output error"), std::string::npos) << r.log;
	EXPECT_EQ(marker(), 0);
}

} // namespace

namespace {

// The program's default offset, as its messages in the tests below show: 524288, the start of
// block 4 with erase blocks of 131072 bytes.
constexpr uint32_t kLoaderOffset = 0x80000;

// Builds a 200000-byte loader with the version text at byte 5324. The format string before it is a
// decoy: it also begins with "U-Boot " but holds no version, so the search must not stop there.
// The NUL ends the real text before the filler.
std::string loader(const std::string &version)
{
	std::string s = pattern(5000, 41);
	s += "U-Boot SPL %s (%s - %s)\n";
	s += pattern(300, 42);
	s += "U-Boot " + version + " (Jan 01 2015 - 10:00:00 +0000)";
	s.push_back('\0');
	s += pattern(200000 - s.size(), 43);
	return s;
}

// Adds access to mtd0, which holds the boot loader. The volumes and the marker play no part in
// these tests.
class BootLoader : public Updater {
protected:
	void put_loader(const std::string &l)
	{
		world_.program(world_.mtd_index("mtd0"), kLoaderOffset, l.data(), l.size());
	}
	// Copies raw flash contents; the range must lie within mtd0.
	std::string flash_at(uint64_t off, size_t len)
	{
		const uint8_t *d = world_.mtd_data(world_.mtd_index("mtd0"));
		return std::string(reinterpret_cast<const char *>(d + off), len);
	}
};

// With -u the exit status is the answer: 0 for equal versions, 1 for different ones, 255 when
// either side has no readable version.
TEST_F(BootLoader, VersionCheck)
{
	put_loader(loader("2014.07"));
	ASSERT_TRUE(write_file("/tmp/same.bin", loader("2014.07")));
	ASSERT_TRUE(write_file("/tmp/newer.bin", loader("2016.01-rc2")));
	ASSERT_TRUE(write_file("/tmp/none.bin", pattern(70000, 44)));
	EXPECT_EQ(run({"-u", "/tmp/same.bin"}).status, 0);
	Outcome r = run({"-v", "-u", "/tmp/newer.bin"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.log.find("main: Version from /dev/mtd/mtd0 at 00080000: 2014.07"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("main: Version from input file: 2016.01-rc2"), std::string::npos) << r.log;
	r = run({"-u", "/tmp/none.bin"});
	EXPECT_EQ(r.status, 255);
	EXPECT_NE(r.log.find("main: Unable to read bootloader version from file"), std::string::npos) << r.log;
	// Nothing at the other offset: the flash side has no version.
	r = run({"-u", "-o", "0x100000", "/tmp/same.bin"});
	EXPECT_EQ(r.status, 255);
	EXPECT_NE(r.log.find("main: Unable to read bootloader version from /dev/mtd/mtd0 at 00100000"), std::string::npos) << r.log;
	// -u wins over -b: nothing is written.
	world_.reset_counters();
	EXPECT_EQ(run({"-b", "-u", "/tmp/newer.bin"}).status, 1);
	EXPECT_EQ(world_.trace_text().find("PROGRAM"), std::string::npos);
}

TEST_F(BootLoader, UpdateWithoutTerminalWritesAtOnce)
{
	// One and a half blocks, 196608 bytes. The program writes whole blocks, hence the 262144 in
	// its output. The cut lies far behind the version text at 5324, so the -u check below still
	// finds it.
	std::string l = loader("2016.01") .substr(0, flashsim::kBlock + flashsim::kBlock / 2);
	ASSERT_TRUE(write_file("/tmp/u-boot.bin", l));
	Outcome r = run({"-b", "/tmp/u-boot.bin"});
	EXPECT_EQ(r.status, 0) << r.log;
	EXPECT_EQ(r.out, "      BOOTLOADER UPDATE\nwriting to device /dev/mtd/mtd0 at offset 0x00080000\nWrote 262144 bytes.\n");
	EXPECT_TRUE(flash_at(kLoaderOffset, l.size()) == l);
	EXPECT_EQ(run({"-u", "/tmp/u-boot.bin"}).status, 0);

	// One byte off a block boundary, so the flash cannot be erased and written there and the run
	// must fail.
	r = run({"-b", "-o", "0x80001", "/tmp/u-boot.bin"});
	EXPECT_EQ(r.status, 255);
	EXPECT_NE(r.out.find("\n\nWARNING\n\nWriting failed...device may be bricked!"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("Type \"y\""), std::string::npos) << "no prompt without a terminal";
}

// The prompt is answered through a pseudo terminal, as on a console.
Outcome run_on_terminal(Updater *t, std::vector<std::string> args, const char *answer,
			std::function<Outcome(std::vector<std::string>, const flashsim::RunOptions &)> run)
{
	(void)t;
	int master, slave;
	EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	// Atomic because this thread sets it while the typist thread polls it.
	std::atomic<bool> done{false};
	// Typed-ahead input is flushed before the question, so keep answering
	// until the program has ended.
	std::thread typist([&] {
		while (!done) {
			usleep(200000);
			// The pty keeps its default line mode, so an answer reaches the program as a line,
			// once its newline is written.
			if (write(master, answer, strlen(answer)) < 0)
				break;
		}
	});
	flashsim::RunOptions o;
	o.stdin_fd = slave;
	Outcome r = run(std::move(args), o);
	// The order matters: the flag must be set before the join, or the typist would not stop, and
	// the join must come before the closes, so that the thread cannot write to a closed
	// descriptor.
	done = true;
	typist.join();
	close(slave);
	close(master);
	return r;
}

TEST_F(BootLoader, TerminalAsksBeforeWriting)
{
	// 4096 bytes end before the version text, which shows that -b does not depend on finding one.
	std::string l = loader("2016.01").substr(0, 4096);
	ASSERT_TRUE(write_file("/tmp/u-boot.bin", l));
	// run() is protected, so the free function cannot call it; this lambda, made inside the test
	// class, can.
	auto runner = [this](std::vector<std::string> a, const flashsim::RunOptions &o) { return run(std::move(a), o); };
	world_.reset_counters();
	// 262144 is 0x40000, not the default 0x80000, which brings up the offset warning. Declining is
	// not an error, so the status is 0.
	Outcome r = run_on_terminal(this, {"-b", "-o", "262144", "/tmp/u-boot.bin"}, "n\n", runner);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("WARNING: This may brick your device!\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("WARNING: Offset does not match BOOTLOADER_OFFSET!\n"), std::string::npos);
	EXPECT_NE(r.out.find("Type \"y\" to continue...Aborting.\n"), std::string::npos) << r.out;
	EXPECT_EQ(world_.trace_text().find("PROGRAM"), std::string::npos) << "nothing written after no";

	r = run_on_terminal(this, {"-b", "/tmp/u-boot.bin"}, "y\n", runner);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.find("Offset does not match"), std::string::npos);
	// 4096 bytes are rounded up to one whole block of 131072.
	EXPECT_NE(r.out.find("Wrote 131072 bytes.\n"), std::string::npos) << r.out;
	EXPECT_TRUE(flash_at(kLoaderOffset, l.size()) == l);
}

} // namespace
