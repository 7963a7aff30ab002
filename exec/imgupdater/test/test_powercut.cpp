// Power-cut safety on the persistent flash simulation.
//
// A cut is a SIGKILL of the writing process at its k-th flash request,
// before that request takes effect: the flash then holds exactly what the
// requests before it left, as after a power failure between two of them.
// Cutting at every request index reaches every state the flash can be cut
// into (a timer-based kill would mostly land in hashing and rarely between
// two given writes). After each cut the outcome is judged the way the boot
// loader sees it: the lowest written page of block 1 (block 0 when block 1
// is marked bad), two equal bytes naming the set; no valid marker means the
// boot loader's default, set 1. The set it starts must be intact.
//
// IMGUPDATER_POWERCUTS sets the number of random whole-run trials (60 by
// default, a few seconds in CI; each is one cut run, or a complete one when
// the cut point drawn is past the last request); IMGUPDATER_POWERCUT_SEED
// repeats a run.
// ctest-labels: sandbox
#include "bootmarker.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_fixture.h"
#include "imgtest.h"

namespace {

using flashsim::kBlock;
using flashsim::kPage;

constexpr const char *kMarkerDev = "/dev/mtd/mtd1";
constexpr int kMarkerMtd = 1;
constexpr int kLogPages = kBlock / kPage - 1;	/* markers per block between erasures */

/* The boot loader's choice: the marker's set, or its default. */
int boot_set(flashsim::World &w)
{
	int m = w.boot_loader_marker(kMarkerMtd);
	return m == 1 || m == 2 ? m : 1;
}

bool touched(flashsim::World &w, int mtd)
{
	uint32_t n = std::min<uint32_t>(w.hdr().trace_len, flashsim::kTraceLen);
	for (uint32_t i = 0; i < n; i++) {
		const flashsim::TraceEntry &e = w.hdr().trace[i];
		if ((e.kind == flashsim::TRACE_PROGRAM || e.kind == flashsim::TRACE_ERASE ||
		     e.kind == flashsim::TRACE_MARKBAD) &&
		    e.dev == mtd)
			return true;
	}
	return false;
}

/* Whether the log block was erased (or its erase tried) or retired by a
 * bad mark: the only requests after which the boot loader may find no
 * marker at all until the new one is in. */
bool log_block_replaced(flashsim::World &w, int mtd)
{
	uint32_t n = std::min<uint32_t>(w.hdr().trace_len, flashsim::kTraceLen);
	for (uint32_t i = 0; i < n; i++) {
		const flashsim::TraceEntry &e = w.hdr().trace[i];
		if ((e.kind == flashsim::TRACE_ERASE || e.kind == flashsim::TRACE_MARKBAD) && e.dev == mtd)
			return true;
	}
	return false;
}

class PowerCut : public flashsim::FlashTest {
protected:
	flashsim::Config layout() override { return flashsim::Config::phone(4, 8); }

	/* A marker log of n pages in the block at start, the lowest naming set. */
	void put_log(uint64_t start, int n, int set)
	{
		for (int i = 0; i < n; i++) {
			int value = (n - 1 - i) % 2 ? 3 - set : set;
			std::vector<uint8_t> page(kPage, uint8_t(value));
			world.program(kMarkerMtd, start + kBlock - uint64_t(i + 1) * kPage, page.data(), page.size());
		}
	}

	/* Runs fn in a child of ours that is cut at its k-th flash request
	 * (k < 0: not cut). Returns true when the child was cut. */
	template <typename Fn> bool run_cut(int64_t k, Fn fn)
	{
		world.reset_counters();
		int go[2];
		if (pipe(go) != 0)
			return false;
		pid_t child = fork();
		if (child == 0) {
			char c;
			close(go[1]);
			if (read(go[0], &c, 1) != 1)
				_exit(3);
			_exit(fn());
		}
		close(go[0]);
		world.hdr().cut_pid = child;
		world.hdr().cut_at = k;
		if (write(go[1], "g", 1) != 1)
			ADD_FAILURE() << "cannot start the child";
		close(go[1]);
		int st = 0;
		waitpid(child, &st, 0);
		last_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		return world.hdr().cut_done != 0;
	}
	int last_status = -1;
	std::vector<uint8_t> base;	/* the state every cut starts from */
	int cuts = 0;
	int no_marker_cuts = 0;
};

/* ---- the marker on its own: every cut of every kind of switch ----------- */

struct MarkerStart {
	const char *name;
	int log_pages;		/* markers already in the log block */
	bool block1_bad;
	bool block1_erase_fails;
};

void PrintTo(const MarkerStart &c, std::ostream *os) { *os << c.name; }

class MarkerCut : public PowerCut, public ::testing::WithParamInterface<MarkerStart> {};

TEST_P(MarkerCut, EveryCutLeavesOldOrNewAndTheNextSwitchWorks)
{
	const MarkerStart &c = GetParam();
	const int old_set = 2, new_set = 1;
	auto prepare = [&] {
		world.restore(base);
		if (c.block1_bad)
			world.blocks(kMarkerMtd)[1].bad = 1;
		if (c.block1_erase_fails)
			world.blocks(kMarkerMtd)[1].fail_erase = -1;
		put_log(c.block1_bad ? 0 : kBlock, c.log_pages, old_set);
	};
	/* The boot loader's reading before the switch: none in a fresh log. */
	const int old_marker = c.log_pages ? old_set : 0;
	base = world.snapshot();
	prepare();
	ASSERT_EQ(world.boot_loader_marker(kMarkerMtd), old_marker);

	/* The uncut switch, for the number of requests it makes. */
	ASSERT_FALSE(run_cut(-1, [] { return flash_write_marker(kMarkerDev, 1); }));
	ASSERT_EQ(last_status, 0);
	ASSERT_EQ(boot_set(world), new_set);
	const int64_t total = int64_t(world.hdr().mutations);

	for (int64_t k = 0; k <= total; k++) {
		prepare();
		bool cut = run_cut(k, [] { return flash_write_marker(kMarkerDev, 1); });
		ASSERT_EQ(cut, k < total) << "cut " << k;
		int m = world.boot_loader_marker(kMarkerMtd);
		if (m == 0 && old_marker != 0) {
			/* Only the erase of a full log destroys the old marker. */
			EXPECT_TRUE(log_block_replaced(world, kMarkerMtd)) << "cut " << k << "\n" << world.trace_text();
			no_marker_cuts++;
		} else {
			EXPECT_TRUE(m == old_marker || m == new_set) << "cut " << k << ": marker " << m;
		}
		if (!cut) {
			EXPECT_EQ(m, new_set);
		}
		ASSERT_EQ(world.fault_count(), 0u) << "cut " << k << "\n" << world.trace_text();

		/* The next boot's switch starts from whatever the cut left. */
		ASSERT_FALSE(run_cut(-1, [] { return flash_write_marker(kMarkerDev, 2); }));
		EXPECT_EQ(last_status, 0) << "cut " << k;
		EXPECT_EQ(world.boot_loader_marker(kMarkerMtd), 2) << "cut " << k << "\n" << world.trace_text();
		EXPECT_EQ(flash_read_marker(kMarkerDev), 2) << "cut " << k;
		ASSERT_EQ(world.fault_count(), 0u) << "after cut " << k << "\n" << world.trace_text();
		cuts += cut;
	}
	RecordProperty("cuts", int(cuts));
	printf("[ figures  ] %s: %d requests per switch, %d cuts, %d left no marker (erase window)\n", c.name,
	       int(total), cuts, no_marker_cuts);
}

INSTANTIATE_TEST_SUITE_P(Starts, MarkerCut,
			 ::testing::Values(MarkerStart{"FreshLog", 0, false, false},
					   MarkerStart{"OneMarker", 1, false, false},
					   MarkerStart{"HalfFull", 31, false, false},
					   MarkerStart{"FullLogErases", kLogPages, false, false},
					   MarkerStart{"BackupHalfFull", 31, true, false},
					   MarkerStart{"BackupFullErases", kLogPages, true, false},
					   MarkerStart{"EraseFailsMovesToBackup", kLogPages, false, true}),
			 [](const ::testing::TestParamInfo<MarkerStart> &i) { return std::string(i.param.name); });

/* ---- whole updates cut at random points ---------------------------------- */

struct Images {
	std::string script, kernel, rootfs;	/* new parts */
	std::string good, bad;			/* image files */
};

class UpdateCut : public PowerCut {
protected:
	void SetUp() override
	{
		PowerCut::SetUp();
		if (IsSkipped())
			return;
		program = flashsim::built_program("imgupdater");
		if (program.empty())
			GTEST_SKIP() << "imgupdater not built";
		img.script = imgtest::pattern(700, 1);
		img.kernel = imgtest::pattern(3 * flashsim::kLeb - 1000, 2);
		img.rootfs = imgtest::pattern(5 * flashsim::kLeb + 333, 3);
		imgtest::image_spec s;
		s.parts[0] = img.script;
		s.parts[1] = img.kernel;
		s.parts[2] = img.rootfs;
		img.good = "/tmp/good.img";
		ASSERT_TRUE(imgtest::write_file(img.good, imgtest::image(s)));
		s.key = "other";	/* well-formed, not trusted */
		img.bad = "/tmp/bad.img";
		ASSERT_TRUE(imgtest::write_file(img.bad, imgtest::image(s)));

		/* What the phone held before: an older release in both sets. */
		old_script[1] = bytes(imgtest::pattern(500, 11));
		old_kernel[1] = bytes(imgtest::pattern(2 * flashsim::kLeb + 7, 12));
		old_script[2] = bytes(imgtest::pattern(600, 21));
		old_kernel[2] = bytes(imgtest::pattern(3 * flashsim::kLeb - 5, 22));
		old_rootfs = bytes(imgtest::pattern(4 * flashsim::kLeb, 31));
		world.fill_volume(world.vol_index("script1"), old_script[1]);
		world.fill_volume(world.vol_index("uImage1"), old_kernel[1]);
		world.fill_volume(world.vol_index("script2"), old_script[2]);
		world.fill_volume(world.vol_index("uImage2"), old_kernel[2]);
		world.fill_volume(world.vol_index("rootfs"), old_rootfs);
		base = world.snapshot();
	}

	static std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

	int run_updater(const std::string &image, int64_t k)
	{
		flashsim::RunOptions o;
		o.before_exec = [&](pid_t pid) {
			world.reset_counters();
			world.hdr().cut_pid = pid;
			world.hdr().cut_at = k;
		};
		flashsim::RunResult r = flashsim::run({program, image}, o);
		last_log = r.log;
		return r.signal ? -r.signal : r.status;
	}

	bool set_is(int set, bool fresh)
	{
		const char *s = set == 1 ? "script1" : "script2";
		const char *kn = set == 1 ? "uImage1" : "uImage2";
		if (fresh)
			return world.volume_holds(world.vol_index(s), bytes(img.script)) &&
			       world.volume_holds(world.vol_index(kn), bytes(img.kernel));
		return world.volume_holds(world.vol_index(s), old_script[set]) &&
		       world.volume_holds(world.vol_index(kn), old_kernel[set]);
	}

	std::string program;
	Images img;
	std::vector<uint8_t> old_script[3], old_kernel[3], old_rootfs;
	std::string last_log;
};

struct Tally {
	int trials = 0, cuts = 0, completed = 0, failures = 0;
	int kept_old = 0, switched = 0, fallback = 0;
	int rootfs_old = 0, rootfs_new = 0, rootfs_damaged = 0;	/* when the old set boots */
	int recoveries = 0;
	void print(const char *what) const
	{
		printf("[ figures  ] %s: %d trials, %d cuts, %d complete runs, %d trials with a failed check\n", what, trials,
		       cuts, completed, failures);
		printf("[ figures  ] %s: boot loader starts the old set %d times (its rootfs old %d / new %d / "
		       "damaged %d), the new set %d, its default after a cut in the log erase %d; recovery runs %d\n",
		       what, kept_old, rootfs_old, rootfs_new, rootfs_damaged, switched, fallback, recoveries);
	}
};

struct Scenario {
	int old_set;
	bool block1_bad;
	int log_pages;
	bool good;	/* image signed with a trusted key */
	std::string text() const
	{
		return "old set " + std::to_string(old_set) + ", log " + std::to_string(log_pages) +
		       (block1_bad ? " in the backup block" : "") + (good ? ", good image" : ", bad signature");
	}
};

class UpdateCuts : public UpdateCut {
protected:
	void prepare(const Scenario &sc)
	{
		world.restore(base);
		if (sc.block1_bad)
			world.blocks(kMarkerMtd)[1].bad = 1;
		put_log(sc.block1_bad ? 0 : kBlock, sc.log_pages, sc.old_set);
	}

	/* Flash requests of the uncut run (they depend only on the image and
	 * on whether the log block is full). */
	int64_t requests(const Scenario &sc)
	{
		auto key = std::make_pair(sc.good, sc.log_pages == kLogPages);
		auto it = per_run.find(key);
		if (it != per_run.end())
			return it->second;
		prepare(sc);
		int st = run_updater(sc.good ? img.good : img.bad, -1);
		EXPECT_EQ(st, sc.good ? 0 : 16) << last_log;
		return per_run[key] = int64_t(world.hdr().mutations);
	}

	/* One run of sc cut at request k (k == requests: not cut), judged as
	 * the boot loader sees the result; then, if asked, the next update. */
	bool trial(const Scenario &sc, int64_t k, bool recover, Tally &t)
	{
		const int old_set = sc.old_set, new_set = 3 - sc.old_set;
		const int64_t total = requests(sc);
		prepare(sc);
		int st = run_updater(sc.good ? img.good : img.bad, k);
		const bool cut = world.hdr().cut_done != 0;
		bool ok = true;
		auto check = [&](bool cond, const std::string &what) {
			if (!cond) {
				ok = false;
				ADD_FAILURE() << sc.text() << ", cut at " << k << " of " << total << ": " << what << "\n"
					      << world.trace_text() << last_log;
			}
		};
		check(cut == (k < total), "cut not where planned");

		const int m = world.boot_loader_marker(kMarkerMtd);
		const int boots = boot_set(world);
		const bool marker_written = touched(world, kMarkerMtd);
		check(world.fault_count() == 0, "flash faults");
		if (!marker_written) {
			/* Until the verified run reaches the switch, the old marker stands. */
			check(m == old_set, "marker changed before the switch: " + std::to_string(m));
		} else {
			check(sc.good, "marker written for an image with a bad signature");
			check(m == old_set || m == new_set || (m == 0 && log_block_replaced(world, kMarkerMtd)),
			      "marker " + std::to_string(m));
		}
		if (!cut) {
			check(st == (sc.good ? 0 : 16), "exit status " + std::to_string(st));
			check(m == (sc.good ? new_set : old_set), "marker after a complete run: " + std::to_string(m));
			t.completed++;
		} else {
			check(st == -SIGKILL, "cut run ended with " + std::to_string(st));
		}
		/* The set the boot loader starts is intact: the old one as it was,
		 * the new one complete, with the root file system it came with. */
		if (m == new_set) {
			check(set_is(new_set, true), "new set incomplete");
			check(world.volume_holds(world.vol_index("rootfs"), bytes(img.rootfs)), "new set without its rootfs");
			t.switched++;
		} else if (m == old_set) {
			check(set_is(old_set, false), "old set damaged");
			t.kept_old++;
			if (world.volume_holds(world.vol_index("rootfs"), old_rootfs))
				t.rootfs_old++;
			else if (world.volume_holds(world.vol_index("rootfs"), bytes(img.rootfs)))
				t.rootfs_new++;
			else
				t.rootfs_damaged++;
		} else {
			/* No marker (cut while the full log was replaced): the default
			 * set must be intact, old or freshly verified. */
			check(set_is(boots, boots == new_set), "default set damaged");
			t.fallback++;
		}

		if (cut && recover) {
			int active = flash_read_marker(kMarkerDev);
			if (active != 1 && active != 2)
				active = 1;
			int rst = run_updater(img.good, -1);
			check(rst == 0, "recovery run ended with " + std::to_string(rst));
			check(world.boot_loader_marker(kMarkerMtd) == 3 - active, "recovery did not switch");
			check(set_is(3 - active, true), "recovery left the new set incomplete");
			check(world.volume_holds(world.vol_index("rootfs"), bytes(img.rootfs)), "recovery left rootfs");
			check(world.fault_count() == 0, "flash faults in the recovery");
			t.recoveries++;
		}
		t.trials++;
		t.cuts += cut;
		if (!ok)
			t.failures++;
		return ok;
	}

	std::map<std::pair<bool, bool>, int64_t> per_run;	/* (good image, log full) */
};

/* Every request of a few runs: the switch itself is only one or two of
 * them, so random points alone would seldom land there. */
TEST_F(UpdateCuts, EveryRequestOfChosenRuns)
{
	const Scenario scenarios[] = {
		{1, false, 5, true},
		{2, false, kLogPages, true},
		{1, true, kLogPages, true},
		{2, false, 7, false},
	};
	Tally t;
	for (const Scenario &sc : scenarios) {
		int64_t total = requests(sc);
		for (int64_t k = 0; k <= total; k++)
			if (!trial(sc, k, k % 4 == 0, t) && t.failures > 5)
				break;
	}
	t.print("every request");
	for (const auto &r : per_run)
		printf("[ figures  ] %s image, %s log: %lld flash requests per run\n", r.first.first ? "good" : "bad-signature",
		       r.first.second ? "full" : "partial", static_cast<long long>(r.second));
	EXPECT_EQ(t.failures, 0);
}

TEST_F(UpdateCuts, RandomCutsOfCompleteRuns)
{
	const char *env = getenv("IMGUPDATER_POWERCUTS");
	const int trials = env ? atoi(env) : 60;
	const char *seed_env = getenv("IMGUPDATER_POWERCUT_SEED");
	const unsigned seed = seed_env ? unsigned(strtoul(seed_env, nullptr, 0)) : unsigned(time(nullptr));
	std::mt19937 rng(seed);
	RecordProperty("seed", std::to_string(seed));
	Tally t;
	for (int i = 0; i < trials; i++) {
		Scenario sc;
		sc.old_set = 1 + int(rng() % 2);
		sc.block1_bad = rng() % 4 == 0;
		sc.log_pages = rng() % 3 == 0 ? kLogPages : 1 + int(rng() % (kLogPages - 1));
		sc.good = rng() % 6 != 0;
		int64_t k = int64_t(rng() % uint64_t(requests(sc) + 1));
		if (!trial(sc, k, i % 3 == 0, t) && t.failures > 5)
			break;
	}
	char what[64];
	snprintf(what, sizeof what, "random, seed %u", seed);
	t.print(what);
	EXPECT_EQ(t.failures, 0) << "repeat with IMGUPDATER_POWERCUT_SEED=" << seed;
}

} // namespace
