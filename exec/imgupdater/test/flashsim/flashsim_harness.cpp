/*
 * Gives tests a machine whose flash is simulated, and runs programs on it. enter_sandbox moves the
 * process into private mounts and must succeed before World::start, which lays out a state file,
 * maps it shared and forks the FUSE daemon on the same file. Test and daemon then see each other's
 * changes through that mapping, while programs reach the daemon through nodes bound over their
 * usual /dev paths. run starts one program, holds it until the caller has seen its pid, and
 * collects its output, log and exit state.
 */
#include "flashsim_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>

#ifndef FLASHSIM_TOOL
#error "FLASHSIM_TOOL must name the flashsim daemon binary"
#endif
#ifndef FLASHSIM_IMGUPDATER
#define FLASHSIM_IMGUPDATER ""
#endif

namespace flashsim {

namespace {

constexpr const char *kMountPoint = "/dev/.flashsim";
// Lives on the private tmpfs put over /tmp, so test processes running side by side can use the
// same path.
constexpr const char *kStatePath = "/tmp/flashsim.state";

// Set only after the last step of enter_sandbox; World::start refuses to work before that, as it
// would touch the machine's own /dev and /tmp.
bool g_in_sandbox = false;

bool fail(std::string *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns false in every case, so a caller can report and leave in one statement. err may be null;
// longer messages are cut to 511 characters.
bool fail(std::string *err, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (err)
		*err = buf;
	return false;
}

// Uses a single write and treats a short count as failure: the kernel takes an id map under /proc
// only as one write, so a retry loop would not help.
bool write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	// close comes first in the condition so the descriptor is released even when the write failed.
	return close(fd) == 0 && ok;
}

// Keeps existing content, as there is no O_TRUNC. A bind mount of a file needs a file to cover,
// which this provides.
bool touch(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	return fd >= 0 && close(fd) == 0;
}

bool bind_mount(const std::string &from, const std::string &to)
{
	return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

/* Removes everything below dir (a tmpfs of ours); dir itself stays. */
void clear_dir(const std::string &dir)
{
	// The * stands outside the quotes so that the shell expands it; dir must not contain a single
	// quote, and names starting with a dot are left alone.
	std::string cmd = "rm -rf -- '" + dir + "'/* 2>/dev/null";
	if (system(cmd.c_str()) != 0) {
		/* nothing there yet */
	}
}

// Replaces /dev with a tmpfs holding a few real nodes. They are bound from the old tree, because a
// user namespace may not create device nodes with mknod. It runs after /tmp has been replaced, so
// the helper directory never appears on the machine.
bool build_dev(std::string *err)
{
	const char *old = "/tmp/.hostdev";
	if (mkdir(old, 0755) != 0 && errno != EEXIST)
		return fail(err, "mkdir %s: %s", old, strerror(errno));
	// MS_REC is required in a user namespace: the kernel refuses to bind a tree without the locked
	// mounts below it.
	if (mount("/dev", old, nullptr, MS_BIND | MS_REC, nullptr) != 0)
		return fail(err, "bind /dev: %s", strerror(errno));
	if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
		return fail(err, "tmpfs /dev: %s", strerror(errno));
	for (const char *n : {"null", "zero", "full", "random", "urandom", "fuse"}) {
		std::string to = std::string("/dev/") + n;
		if (!touch(to) || !bind_mount(std::string(old) + "/" + n, to))
			return fail(err, "bind /dev/%s: %s", n, strerror(errno));
	}
	// The single nodes are mounts of their own by now and survive the detaching of the old tree.
	umount2(old, MNT_DETACH);
	rmdir(old);
	/* Our own pty instance for the terminal tests. */
	if (mkdir("/dev/pts", 0755) != 0 ||
	    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") != 0)
		return fail(err, "devpts: %s", strerror(errno));
	// The relative ptmx link leads to the new devpts instance, so terminals opened here belong to
	// the sandbox.
	if (symlink("pts/ptmx", "/dev/ptmx") != 0 || symlink("/proc/self/fd", "/dev/fd") != 0 ||
	    symlink("/proc/self/fd/0", "/dev/stdin") != 0 || symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
	    symlink("/proc/self/fd/2", "/dev/stderr") != 0)
		return fail(err, "dev links: %s", strerror(errno));
	/* Without a logger device, programs log to /dev/tty, else /dev/console:
	 * here both are plain files the tests read. */
	if (!touch(kLogTty) || !touch(kLogConsole) || mkdir("/dev/mtd", 0755) != 0 || mkdir(kMountPoint, 0755) != 0)
		return fail(err, "dev files: %s", strerror(errno));
	return true;
}

} // namespace

// List order sets the volume index, which here equals the N of ubi0_N. phone(4, 4) gives 2 + 4 + 2
// + 4 + 4 = 16 LEBs in five volumes.
Config Config::phone(uint32_t kernel_lebs, uint32_t rootfs_lebs)
{
	Config c;
	c.mtd.push_back({"mtd0", 32, kBlock, kPage, {}});
	c.mtd.push_back({"mtd1", 4, kBlock, kPage, {}});
	c.vols = {
		{"ubi0_0", "script1", 2},
		{"ubi0_1", "uImage1", kernel_lebs},
		{"ubi0_2", "script2", 2},
		{"ubi0_3", "uImage2", kernel_lebs},
		{"ubi0_4", "rootfs", rootfs_lebs},
	};
	return c;
}

// Changes the whole process for the rest of its life; later calls after a success return at once.
bool enter_sandbox(std::string *why)
{
	if (g_in_sandbox)
		return true;
	/* The daemon needs it; without, nothing here can work. */
	int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fuse < 0)
		return fail(why, "/dev/fuse: %s", strerror(errno));
	// The open was only a probe; the daemon opens the device itself.
	close(fuse);
	// Both ids are read before unshare, since an unmapped user namespace reports the overflow ids
	// instead.
	uid_t uid = getuid();
	gid_t gid = getgid();
	/* FLASHSIM_USERNS=1 takes the unprivileged road even as root. */
	const char *force_userns = getenv("FLASHSIM_USERNS");
	// Root needs only a mount namespace and keeps its ids. Any value of the variable other than
	// exactly 1 is ignored.
	if (geteuid() == 0 && !(force_userns && strcmp(force_userns, "1") == 0)) {
		if (unshare(CLONE_NEWNS) != 0)
			return fail(why, "unshare(CLONE_NEWNS): %s", strerror(errno));
	} else {
		// The kernel refuses CLONE_NEWUSER to a process with several threads, so this must run
		// before a test starts any.
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
			return fail(why, "unshare(CLONE_NEWUSER|CLONE_NEWNS): %s", strerror(errno));
		char map[64];
		// Maps one id: for uid 1000 the line is "0 1000 1", making the caller root inside, which
		// the mounts below need.
		snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
		std::string gmap = "0 " + std::to_string(gid) + " 1\n";
		// The order matters: an unprivileged process may write gid_map only after setgroups has
		// been denied.
		if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", map) ||
		    !write_file("/proc/self/gid_map", gmap))
			return fail(why, "id maps: %s", strerror(errno));
	}
	/* From here on no mount of ours propagates back to the machine. */
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail(why, "make / private: %s", strerror(errno));
	/* A checkout under /tmp (a CI clone, say) would vanish under our own
	 * /tmp, and with it the daemon and the updater: keep a handle on its top
	 * directory and bind it back at the same path. */
	std::string keep;
	int keep_fd = -1;
	const std::string tool = FLASHSIM_TOOL;
	if (tool.compare(0, 5, "/tmp/") == 0) {
		// For /tmp/ci/build/flashsim the search from index 5 finds the slash at 7 and keep becomes
		// /tmp/ci. A tool lying directly in /tmp yields its own path, and O_DIRECTORY then makes
		// the open fail.
		keep = tool.substr(0, tool.find('/', 5));
		keep_fd = open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (keep_fd < 0)
			return fail(why, "open %s: %s", keep.c_str(), strerror(errno));
	}
	if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
		return fail(why, "tmpfs /tmp: %s", strerror(errno));
	if (keep_fd >= 0) {
		// The /proc link reaches the directory through the descriptor, although its path is now
		// hidden by the new tmpfs.
		std::string src = "/proc/self/fd/" + std::to_string(keep_fd);
		int rc = mkdir(keep.c_str(), 0755);
		if (rc == 0)
			rc = mount(src.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
		close(keep_fd);
		if (rc != 0)
			return fail(why, "bind %s back: %s", keep.c_str(), strerror(errno));
	}
	if (!build_dev(why))
		return false;
	// sysfs does not allow mkdir, so a tmpfs covers this part of it to hold the made-up UBI
	// entries.
	if (mount("tmpfs", "/sys/devices/virtual", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") != 0)
		return fail(why, "tmpfs /sys/devices/virtual: %s", strerror(errno));
	if (mkdir("/sys/devices/virtual/ubi", 0755) != 0 || mkdir(kUbiSysfs, 0755) != 0)
		return fail(why, "mkdir %s: %s", kUbiSysfs, strerror(errno));
	g_in_sandbox = true;
	return true;
}

World::~World()
{
	stop();
	if (hdr_)
		munmap(hdr_, map_len_);
}

// Gives -1 for an unknown name. Check it: the accessors below index the header arrays without a
// range test.
int World::mtd_index(const std::string &name) const
{
	for (uint32_t i = 0; i < hdr_->n_mtd; i++)
		if (name == hdr_->mtd[i].name)
			return static_cast<int>(i);
	return -1;
}

// Compares the volume name, not the node: with Config::phone, "rootfs" gives 4.
int World::vol_index(const std::string &name) const
{
	for (uint32_t i = 0; i < hdr_->n_vol; i++)
		if (name == hdr_->vol[i].name)
			return static_cast<int>(i);
	return -1;
}

// Offsets in the header count from the start of the mapping. Pointers from these accessors survive
// restart() but not another start(), which maps a new file.
uint8_t *World::mtd_data(int mtd) { return reinterpret_cast<uint8_t *>(hdr_) + hdr_->mtd[mtd].data_off; }
// One byte per page, nonzero once programmed; the daemon reports a second program by it.
uint8_t *World::programmed(int mtd) { return reinterpret_cast<uint8_t *>(hdr_) + hdr_->mtd[mtd].page_off; }
BlockState *World::blocks(int mtd)
{
	return reinterpret_cast<BlockState *>(reinterpret_cast<uint8_t *>(hdr_) + hdr_->mtd[mtd].block_off);
}
uint8_t *World::vol_data(int vol) { return reinterpret_cast<uint8_t *>(hdr_) + hdr_->vol[vol].data_off; }
std::string World::vol_path(int vol) const { return std::string("/dev/") + hdr_->vol[vol].node; }

// May be called again on the same World: the old daemon is stopped and its mapping dropped before
// the state file is rewritten.
bool World::start(const Config &config, std::string *err)
{
	if (!g_in_sandbox)
		return fail(err, "enter_sandbox() first");
	stop();
	if (hdr_) {
		munmap(hdr_, map_len_);
		hdr_ = nullptr;
	}
	config_ = config;
	if (config.mtd.size() > static_cast<size_t>(kMaxMtd) || config.vols.size() > static_cast<size_t>(kMaxVol))
		return fail(err, "too many partitions or volumes");

	/* Layout: header, then per MTD contents, page flags, block table, then
	 * the volumes; every region page-aligned. */
	Header h{};
	// off is the next free file offset. The header is built in a local first, because the file can
	// be sized and mapped only when every region has its place.
	uint64_t off = align_up(sizeof(Header), 4096);
	for (size_t i = 0; i < config.mtd.size(); i++) {
		const MtdConfig &m = config.mtd[i];
		MtdState &s = h.mtd[i];
		snprintf(s.name, sizeof s.name, "%s", m.name.c_str());
		s.erasesize = m.erasesize;
		s.writesize = m.writesize;
		s.oobsize = 64;
		// The cast makes the product 64 bits wide. For example, 4 blocks of 128 KiB with 2 KiB
		// pages take 512 KiB of contents and 256 flag bytes, the latter rounded up to 4096.
		s.size = static_cast<uint64_t>(m.blocks) * m.erasesize;
		s.data_off = off;
		off = align_up(off + s.size, 4096);
		s.page_off = off;
		off = align_up(off + s.size / m.writesize, 4096);
		s.block_off = off;
		off = align_up(off + m.blocks * sizeof(BlockState), 4096);
	}
	for (size_t i = 0; i < config.vols.size(); i++) {
		const VolConfig &v = config.vols[i];
		VolState &s = h.vol[i];
		snprintf(s.node, sizeof s.node, "%s", v.node.c_str());
		snprintf(s.name, sizeof s.name, "%s", v.name.c_str());
		s.lebs = v.lebs;
		s.capacity = static_cast<uint64_t>(v.lebs) * config.leb_size;
		s.data_off = off;
		off = align_up(off + s.capacity, 4096);
	}
	memcpy(h.magic, kMagic, sizeof kMagic);
	h.version = kVersion;
	h.n_mtd = static_cast<uint32_t>(config.mtd.size());
	h.n_vol = static_cast<uint32_t>(config.vols.size());
	h.leb_size = config.leb_size;
	// The daemon refuses a state file whose real size differs from this.
	h.file_size = off;
	// -1 means no power cut; 0 would select the first request that changes flash.
	h.cut_at = -1;

	state_path_ = kStatePath;
	int fd = open(state_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return fail(err, "%s: %s", state_path_.c_str(), strerror(errno));
	// The truncated file grows with zeros, so page flags start as erased and blocks as good, with
	// no failures injected.
	if (ftruncate(fd, static_cast<off_t>(off)) != 0) {
		close(fd);
		return fail(err, "ftruncate: %s", strerror(errno));
	}
	void *map = mmap(nullptr, off, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return fail(err, "mmap: %s", strerror(errno));
	hdr_ = static_cast<Header *>(map);
	map_len_ = off;
	*hdr_ = h;
	for (size_t i = 0; i < config.mtd.size(); i++) {
		// Erased flash reads 0xFF. The daemon programs by ANDing into the contents, so zeros here
		// would swallow all data written later.
		memset(mtd_data(static_cast<int>(i)), 0xFF, hdr_->mtd[i].size);
		for (uint32_t b : config.mtd[i].bad_blocks)
			if (b < config.mtd[i].blocks)
				blocks(static_cast<int>(i))[b].bad = 1;
	}
	for (size_t i = 0; i < config.vols.size(); i++)
		memset(vol_data(static_cast<int>(i)), 0xFF, hdr_->vol[i].capacity);

	return write_sysfs(err) && mount_daemon(err);
}

bool World::write_sysfs(std::string *err)
{
	// Entries of an earlier World must go first, as the mkdir for each volume fails on an existing
	// directory.
	clear_dir(kUbiSysfs);
	std::string base = kUbiSysfs;
	if (!write_file(base + "/eraseblock_size", std::to_string(config_.leb_size) + "\n") ||
	    !write_file(base + "/volumes_count", std::to_string(config_.vols.size()) + "\n"))
		return fail(err, "sysfs: %s", strerror(errno));
	for (const VolConfig &v : config_.vols) {
		std::string d = base + "/" + v.node;
		if (mkdir(d.c_str(), 0755) != 0 || !write_file(d + "/name", v.name + "\n") ||
		    !write_file(d + "/type", "dynamic\n") || !write_file(d + "/reserved_ebs", std::to_string(v.lebs) + "\n") ||
		    !write_file(d + "/usable_eb_size", std::to_string(config_.leb_size) + "\n"))
			return fail(err, "sysfs %s: %s", d.c_str(), strerror(errno));
	}
	return true;
}

// Starts the daemon on the existing state file, waits for its ready byte, then binds its nodes
// into /dev; before that byte the paths to bind do not exist.
bool World::mount_daemon(std::string *err)
{
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) != 0)
		return fail(err, "pipe: %s", strerror(errno));
	pid_t pid = fork();
	if (pid < 0)
		return fail(err, "fork: %s", strerror(errno));
	if (pid == 0) {
		/* The daemon must not outlive the test that started it. */
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		close(pfd[0]);
		int ready = dup(pfd[1]);	/* without close-on-exec */
		std::string rfd = std::to_string(ready);
		execl(FLASHSIM_TOOL, "flashsim", state_path_.c_str(), kMountPoint, "--ready-fd", rfd.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	// With the parent's write end closed, a daemon that dies early shows up as end of file, so the
	// read returns 0 and the wait ends before its 10 seconds are over.
	close(pfd[1]);
	// Stored before the wait so that stop() can end and reap a daemon that never became ready.
	daemon_ = pid;
	struct pollfd p = {pfd[0], POLLIN, 0};
	char c = 0;
	bool ready = poll(&p, 1, 10000) == 1 && read(pfd[0], &c, 1) == 1;
	close(pfd[0]);
	if (!ready) {
		stop();
		return fail(err, "flashsim daemon did not come up (%s)", FLASHSIM_TOOL);
	}
	std::string mp = kMountPoint;
	if (!bind_mount(mp + "/mtd", "/dev/mtd"))
		return fail(err, "bind /dev/mtd: %s", strerror(errno));
	bound_.push_back("/dev/mtd");
	for (uint32_t i = 0; i < hdr_->n_vol; i++) {
		std::string node = vol_path(static_cast<int>(i));
		if (!touch(node) || !bind_mount(mp + "/ubi/" + hdr_->vol[i].node, node))
			return fail(err, "bind %s: %s", node.c_str(), strerror(errno));
		// Recorded only after the bind succeeded, so unmount_nodes undoes just what was done.
		bound_.push_back(node);
	}
	return true;
}

void World::unmount_nodes()
{
	for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) {
		umount2(it->c_str(), MNT_DETACH);
		// /dev/mtd is a directory made once by build_dev and needed by the next mount. Volume
		// files are removed, so a later World with fewer volumes shows no leftover nodes.
		if (*it != "/dev/mtd")
			unlink(it->c_str());
	}
	bound_.clear();
}

// Leaves hdr_ mapped, so flash contents can still be examined afterwards. Without a daemon it only
// clears mounts.
void World::stop()
{
	unmount_nodes();
	if (daemon_ > 0) {
		kill(daemon_, SIGTERM);
		int st;
		struct timespec ts = {0, 2000000};
		bool done = false;
		// SIGTERM lets the daemon unmount and sync. It gets 2500 waits of 2 ms, about 5 seconds,
		// before SIGKILL; ECHILD means it was already reaped.
		for (int i = 0; i < 2500 && !done; i++) {
			pid_t r = waitpid(daemon_, &st, WNOHANG);
			done = r == daemon_ || (r < 0 && errno == ECHILD);
			if (!done)
				nanosleep(&ts, nullptr);
		}
		if (!done) {
			kill(daemon_, SIGKILL);
			waitpid(daemon_, &st, 0);
		}
		daemon_ = -1;
	}
	/* If the daemon could not unmount by itself. */
	umount2(kMountPoint, MNT_DETACH);
}

// Acts as a reboot: the daemon forgets open counts and running updates at start, while contents,
// bad blocks and update markers stay. An interrupted volume is therefore still unreadable.
bool World::restart(std::string *err)
{
	stop();
	return mount_daemon(err);
}

// Writes past the daemon: no trace entry, no fault and no check for an earlier program. The caller
// keeps off + len inside the partition.
void World::program(int mtd, uint64_t off, const void *buf, size_t len)
{
	memcpy(mtd_data(mtd) + off, buf, len);
	uint32_t w = hdr_->mtd[mtd].writesize;
	// Marks partly covered pages too: with 2048-byte pages, off 2048 and len 3000 the end is 7095
	// / 2048 = 3, so pages 1 and 2 are marked.
	for (uint64_t p = off / w; p < (off + len + w - 1) / w; p++)
		programmed(mtd)[p] = 1;
}

// Leaves the volume as after a complete update, but without raising update_count. Content beyond
// the capacity is cut.
void World::fill_volume(int vol, const std::vector<uint8_t> &content)
{
	VolState &v = hdr_->vol[vol];
	memset(vol_data(vol), 0xFF, v.capacity);
	memcpy(vol_data(vol), content.data(), std::min<size_t>(content.size(), v.capacity));
	v.upd_marker = 0;
	v.updating = 0;
	v.data_bytes = content.size();
}

// Compares only the first content.size() bytes; what follows is not looked at. A volume with its
// update marker set holds nothing, whatever its bytes are.
bool World::volume_holds(int vol, const std::vector<uint8_t> &content) const
{
	const VolState &v = hdr_->vol[vol];
	if (v.upd_marker || content.size() > v.capacity)
		return false;
	const uint8_t *d = reinterpret_cast<const uint8_t *>(hdr_) + v.data_off;
	return memcmp(d, content.data(), content.size()) == 0;
}

// Touches neither flash contents nor failures injected per block or volume. Since mutations
// restarts at 0, a cut_at set afterwards counts from this call.
void World::reset_counters()
{
	hdr_->cut_at = -1;
	hdr_->cut_pid = 0;
	hdr_->ioctl_delay_ms = 0;
	hdr_->cut_done = 0;
	hdr_->mutations = 0;
	hdr_->faults = Faults{};
	hdr_->last_fault[0] = 0;
	hdr_->trace_len = 0;
}

// Counts broken hardware rules only; an injected failure alone does not add to it.
uint64_t World::fault_count() const
{
	const Faults &f = hdr_->faults;
	return f.double_program + f.unaligned_write + f.bad_block_write + f.bad_block_erase + f.bad_request;
}

std::string World::trace_text() const
{
	// Indexed by TraceKind, so the order must follow that enum. On a CUT line, rc is the kind
	// number of the request that was cut.
	static const char *kinds[] = {"?", "program", "erase", "markbad", "volup", "volwrite", "CUT"};
	std::string s;
	// trace_len keeps counting after the table is full, so it must be limited before use as an
	// index.
	uint32_t n = std::min<uint32_t>(hdr_->trace_len, kTraceLen);
	for (uint32_t i = 0; i < n; i++) {
		const TraceEntry &e = hdr_->trace[i];
		char line[160];
		bool ubi = e.kind == TRACE_VOLUP || e.kind == TRACE_VOLWRITE;
		snprintf(line, sizeof line, "%3u %-8s %-7s off=0x%llx len=%u rc=%d\n", i, kinds[e.kind < 7 ? e.kind : 0],
			 ubi ? hdr_->vol[e.dev].name : hdr_->mtd[e.dev].name, static_cast<unsigned long long>(e.off),
			 e.len, e.result);
		s += line;
	}
	if (hdr_->last_fault[0])
		s += std::string("last fault: ") + hdr_->last_fault + "\n";
	return s;
}

// Reads block 1, or block 0 if 1 is bad, as a log growing from the last page downwards; the lowest
// written page is the newest. With 64 pages, 63 and 62 written and 61 erased, page 62 decides.
// Returns its first byte if the second repeats it, else 0. The partition needs two blocks.
int World::boot_loader_marker(int mtd) const
{
	/* Written independently of the updater: this is the boot loader's
	 * side of the contract. */
	const MtdState &m = hdr_->mtd[mtd];
	const uint8_t *d = reinterpret_cast<const uint8_t *>(hdr_) + m.data_off;
	const BlockState *b = reinterpret_cast<const BlockState *>(reinterpret_cast<const uint8_t *>(hdr_) + m.block_off);
	uint64_t start = b[1].bad ? 0 : m.erasesize;
	uint64_t lowest = 0;
	bool found = false;
	// Stops above the first page, which is checked separately below.
	for (uint64_t page = start + m.erasesize - m.writesize; page > start; page -= m.writesize) {
		if (d[page] == 0xFF)
			break;
		lowest = page;
		found = true;
	}
	if (!found)
		return 0;
	if (lowest == start + m.writesize && d[start] != 0xFF)
		return 0;	/* the first page holds data: not a marker log */
	if (d[lowest] != d[lowest + 1])
		return 0;
	return d[lowest];
}

std::vector<uint8_t> World::snapshot() const
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(hdr_);
	return std::vector<uint8_t>(p, p + map_len_);
}

// Rewinds the header too, including counters and open counts, so descriptors should be closed at
// both snapshot and restore. A snapshot of another size is ignored.
void World::restore(const std::vector<uint8_t> &snap)
{
	if (snap.size() == map_len_)
		memcpy(hdr_, snap.data(), map_len_);
}

off_t World::log_mark()
{
	struct stat st;
	return stat(kLogTty, &st) == 0 ? st.st_size : 0;
}

// pread continues at mark plus what was already collected, until end of file; a missing file gives
// an empty string.
std::string World::log_since(off_t mark)
{
	std::string s;
	int fd = open(kLogTty, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return s;
	char buf[4096];
	ssize_t n;
	while ((n = pread(fd, buf, sizeof buf, mark + static_cast<off_t>(s.size()))) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

namespace {

// Takes one read of at most 4096 bytes. It is reached only after a timeout, since otherwise both
// pipes are already closed.
void drain(int fd, std::string &into)
{
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0)
		into.append(buf, static_cast<size_t>(n));
}

} // namespace

// argv[0] must be a path, as execv does not search PATH. Emptying the capture makes earlier
// log_mark values stale. Exit status 126 means the child could not be set up, 127 that exec
// failed.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts)
{
	RunResult r;
	/* Every program writes the capture from its own start: empty it, so
	 * it holds this run's lines alone. */
	if (truncate(kLogTty, 0) != 0)
		return r;
	int in[2] = {-1, -1}, out[2], err[2], go[2];
	// Close-on-exec leaves the program only descriptors 0 to 2 of these pipes; with its own copy
	// of the stdin write end it would never see end of input.
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(go, O_CLOEXEC))
		return r;
	bool use_pipe = opts.stdin_fd < 0 && opts.stdin_file.empty();
	if (use_pipe && pipe2(in, O_CLOEXEC))
		return r;
	pid_t pid = fork();
	if (pid < 0)
		return r;
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		int fd0 = opts.stdin_fd;
		if (!opts.stdin_file.empty())
			fd0 = open(opts.stdin_file.c_str(), O_RDONLY);
		else if (use_pipe)
			fd0 = in[0];
		// A caller's descriptor may be a terminal: only a session leader without a controlling
		// terminal can take it over with TIOCSCTTY below.
		if (opts.stdin_fd >= 0)
			setsid();
		if (fd0 < 0 || dup2(fd0, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
			_exit(126);
		if (opts.stdin_fd >= 0)
			ioctl(0, TIOCSCTTY, 0);
		char c;
		// The child must drop its own write end, or the read below would never see end of file.
		close(go[1]);
		if (read(go[0], &c, 1) < 0)
			_exit(126);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	close(go[0]);
	// The child exists but is still blocked on go, so settings tied to its pid, such as the one
	// for a power cut, are in place before its first request.
	if (opts.before_exec)
		opts.before_exec(pid);
	close(go[1]);	/* lets the child exec */
	pid_t feeder_pid = -1;
	if (use_pipe) {
		// Closed before the helper is forked, so that the helper holds no read end and gets
		// SIGPIPE once the program is gone.
		close(in[0]);
		/* Feed stdin from a helper so a child that stops reading cannot
		 * block us; the helper is ours and ends when the data is out. */
		pid_t feeder = fork();
		if (feeder == 0) {
			signal(SIGPIPE, SIG_DFL);
			size_t done = 0;
			while (done < opts.stdin_data.size()) {
				ssize_t n = write(in[1], opts.stdin_data.data() + done, opts.stdin_data.size() - done);
				if (n <= 0)
					break;
				done += static_cast<size_t>(n);
			}
			_exit(0);
		}
		// Only the helper now holds the write end, so the program sees end of input when the
		// helper exits.
		close(in[1]);
		feeder_pid = feeder;
	}
	struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_fds = 2;
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	while (open_fds > 0) {
		// Wakes at least every 200 ms so the time limit is checked even when the program prints
		// nothing.
		int n = poll(p, 2, 200);
		struct timespec t1;
		clock_gettime(CLOCK_MONOTONIC, &t1);
		long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
		if (ms > opts.timeout_ms) {
			kill(pid, SIGKILL);
			break;
		}
		if (n <= 0)
			continue;
		for (auto &e : p) {
			if (e.fd < 0 || !(e.revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			std::string &dst = e.fd == out[0] ? r.out : r.err;
			char buf[4096];
			ssize_t k = read(e.fd, buf, sizeof buf);
			if (k > 0) {
				dst.append(buf, static_cast<size_t>(k));
			} else {
				close(e.fd);
				// poll skips negative descriptors, so the finished pipe drops out while the other
				// is still read.
				e.fd = -1;
				open_fds--;
			}
		}
	}
	for (auto &e : p)
		if (e.fd >= 0) {
			drain(e.fd, e.fd == out[0] ? r.out : r.err);
			close(e.fd);
		}
	int st = 0;
	waitpid(pid, &st, 0);
	if (feeder_pid > 0) {
		// The helper may still be blocked on input nobody reads; killing it first keeps the
		// waitpid from hanging.
		kill(feeder_pid, SIGKILL);
		waitpid(feeder_pid, nullptr, 0);
	}
	r.log = World::log_since(0);
	// Only one of status and signal is filled in; a run that hit the time limit normally shows
	// SIGKILL.
	if (WIFEXITED(st))
		r.status = WEXITSTATUS(st);
	else if (WIFSIGNALED(st))
		r.signal = WTERMSIG(st);
	return r;
}

std::string built_program(const std::string &name)
{
	if (name == "imgupdater")
		return FLASHSIM_IMGUPDATER;
	if (name == "flashsim")
		return FLASHSIM_TOOL;
	return {};
}

} // namespace flashsim
