/*
 * Test-side harness for the flash simulation.
 *
 * A test process calls flashsim::enter_sandbox() once: it moves the process
 * into a private mount namespace (a user namespace too when not root) with
 * its own tmpfs over /tmp, a minimal /dev (null, zero, urandom, fuse, a new
 * devpts instance; /dev/tty and /dev/console are plain files that capture
 * the log) and a tmpfs over /sys/devices/virtual. Nothing of the machine's
 * real /dev, /sys or mount table is changed.
 *
 * A World then creates a state file, starts the flashsim daemon on it and
 * binds its nodes onto the real paths the updater uses:
 *   /dev/mtd/<mtd>            MTD partitions (NAND rules)
 *   /dev/<ubi0_N>             UBI volumes (volume-update rules)
 *   /sys/devices/virtual/ubi/ubi0/...   plain files: eraseblock_size and,
 *                             per volume, name/type/reserved_ebs/usable_eb_size
 * Product code, in-process or as a child program, reaches the simulation
 * only through those paths and ordinary system calls.
 *
 * The state is also mapped into the test process, so a test can set up
 * flash contents, mark blocks bad, inject failures, schedule a power cut,
 * and read the outcome the way a boot loader would. Touch the state only
 * while no product call is running.
 */
#ifndef FLASHSIM_HARNESS_H
#define FLASHSIM_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "flashsim_state.h"

namespace flashsim {

constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPage = 2048;
/* UBI's two headers share the first page of every physical block (NAND
 * sub-pages), so a logical block is one page short of it. */
constexpr uint32_t kLeb = kBlock - kPage;	/* 129024 */

constexpr const char *kUbiSysfs = "/sys/devices/virtual/ubi/ubi0";
constexpr const char *kLogTty = "/dev/tty";	/* log capture (plain file) */
constexpr const char *kLogConsole = "/dev/console";

struct MtdConfig {
	std::string name;	/* "mtd0" */
	uint32_t blocks;
	uint32_t erasesize = kBlock;
	uint32_t writesize = kPage;
	std::vector<uint32_t> bad_blocks;	/* factory bad blocks */
};

struct VolConfig {
	std::string node;	/* "ubi0_3" */
	std::string name;	/* "uImage2" */
	uint32_t lebs;
};

struct Config {
	std::vector<MtdConfig> mtd;
	std::vector<VolConfig> vols;
	uint32_t leb_size = kLeb;

	/* mtd0 boot loader (32 blocks), mtd1 boot marker (4 blocks); UBI
	 * volumes script1, uImage1, script2, uImage2, rootfs as ubi0_0..4. */
	static Config phone(uint32_t kernel_lebs = 16, uint32_t rootfs_lebs = 32);
};

/* Once per process, before any thread is started. false (with the reason)
 * when namespaces or /dev/fuse are not available; tests then skip. As root
 * only a mount namespace is made; FLASHSIM_USERNS=1 in the environment
 * takes the unprivileged road (user namespace too) anyway. */
bool enter_sandbox(std::string *why);

class World {
public:
	World() = default;
	~World();
	World(const World &) = delete;
	World &operator=(const World &) = delete;

	/* Fresh flash (all erased, factory bad blocks marked), daemon mounted,
	 * nodes bound, sysfs written. */
	bool start(const Config &config, std::string *err);
	/* Unmount and end the daemon; the state file stays. */
	void stop();
	/* A power cycle: daemon restarted on the same state file. */
	bool restart(std::string *err);

	Header &hdr() { return *hdr_; }
	const Config &config() const { return config_; }
	int mtd_index(const std::string &name) const;
	int vol_index(const std::string &name) const;	/* by UBI volume name */
	uint8_t *mtd_data(int mtd);
	uint8_t *programmed(int mtd);	/* per page */
	BlockState *blocks(int mtd);
	VolState &vol(int vol) { return hdr_->vol[vol]; }
	uint8_t *vol_data(int vol);
	std::string vol_path(int vol) const;	/* "/dev/ubi0_N" */

	/* Programs pages directly (bypassing the daemon), as a previous boot
	 * would have left them; obeys nothing, marks the pages programmed. */
	void program(int mtd, uint64_t off, const void *buf, size_t len);
	/* Fills a volume as a previous complete update would have. */
	void fill_volume(int vol, const std::vector<uint8_t> &content);
	/* Whether a volume holds content as a complete update left it. */
	bool volume_holds(int vol, const std::vector<uint8_t> &content) const;

	/* Clears counters, trace and cut settings. */
	void reset_counters();
	uint64_t fault_count() const;
	std::string trace_text() const;

	/* The marker as a boot loader reads it on mtd (block 1 unless marked
	 * bad, else block 0; lowest written page; two equal bytes): 0 when
	 * there is no valid marker. */
	int boot_loader_marker(int mtd) const;

	/* The whole state file, for quick resets between power-cut runs. */
	std::vector<uint8_t> snapshot() const;
	void restore(const std::vector<uint8_t> &snap);

	/* Position in the log captured in /dev/tty, and the text since. The
	 * file is written by each program from its own offset: this serves
	 * lines logged by this process; run() empties it for each program. */
	static off_t log_mark();
	static std::string log_since(off_t mark);

private:
	bool mount_daemon(std::string *err);
	bool write_sysfs(std::string *err);
	void unmount_nodes();

	Config config_;
	std::string state_path_;
	Header *hdr_ = nullptr;
	size_t map_len_ = 0;
	pid_t daemon_ = -1;
	std::vector<std::string> bound_;
};

struct RunOptions {
	std::string stdin_data;		/* fed through a pipe unless stdin_file */
	std::string stdin_file;		/* opened read-only as standard input */
	int stdin_fd = -1;		/* used as standard input (e.g. a pty slave) */
	/* Called in the parent with the child's pid before the child execs. */
	std::function<void(pid_t)> before_exec;
	int timeout_ms = 60000;
};

struct RunResult {
	int status = -1;		/* exit status, or -1 */
	int signal = 0;			/* terminating signal, or 0 */
	std::string out;
	std::string err;
	std::string log;		/* what was logged to /dev/tty during the run */
};

/* Runs argv[0] (a path) with the other arguments, inside this namespace.
 * The log capture is emptied first: log holds the run's lines alone. */
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

/* Path of a program built with the tree, by target name ("imgupdater"),
 * empty when it was not built. */
std::string built_program(const std::string &name);

} // namespace flashsim

#endif /* FLASHSIM_HARNESS_H */
