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

// The client's clock, failing on demand (linked with --wrap=clock_gettime):
// a failing call leaves garbage in the result, as an unchecked one would see.
bool clock_fails = false;

extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *ts);
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts);
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
	if (!clock_fails)
		return __real_clock_gettime(clock, ts);
	ts->tv_sec = static_cast<time_t>(0x7fff0000);	// decades ahead of any monotonic clock
	ts->tv_nsec = 0;
	errno = EINVAL;
	return -1;
}

namespace {

std::string read_all(int fd)
{
	std::string out;
	char b[4096];
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) > 0)
		out.append(b, static_cast<size_t>(n));
	return out;
}

// ---- the device paths, in a private mount namespace -----------------------

// Runs body in a child that has its own mount namespace with a tmpfs over
// /dev, so the fixed device paths can be populated freely. The child reports
// what it saw as text; the machine's real /dev is never touched.
std::string in_private_dev(const std::function<void()> &setup, const std::function<std::string()> &body)
{
	int p[2];
	if (pipe(p) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		auto fail = [&](const char *what) {
			std::string s = std::string("SETUP FAILED: ") + what + ": " + strerror(errno);
			(void)!write(p[1], s.data(), s.size());
			_exit(1);
		};
		uid_t uid = getuid();
		gid_t gid = getgid();
		if (geteuid() == 0) {
			if (unshare(CLONE_NEWNS) != 0)
				fail("unshare");
		} else {
			if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
				fail("unshare");
			std::ofstream("/proc/self/setgroups") << "deny";
			std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
			std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
		}
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			fail("make-private");
		if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
			fail("mount /dev");
		setup();
		std::string s = body();
		(void)!write(p[1], s.data(), s.size());
		_exit(0);
	}
	close(p[1]);
	std::string out = read_all(p[0]);
	close(p[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	return out;
}

std::string slurp(const char *path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void touch(const char *path)
{
	std::ofstream(path).flush();
}

// Strips the locale date from each line so tests compare the rest exactly.
std::string without_dates(const std::string &s)
{
	static const std::regex date(R"(^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} )", std::regex::multiline);
	return std::regex_replace(s, date, "");
}

std::string tid_free(const std::string &s)
{
	static const std::regex tid(R"( \d+\] )");
	return std::regex_replace(s, tid, " T] ");
}

TEST(KestlogDevices, NoLoggerWritesToTty)
{
	std::string out = in_private_dev([] { touch("/dev/tty"); touch("/dev/console"); },
					 [] {
						 kestlog_message(LCE_SYSLOG_DAEMON, KESTLOG_LEVEL_ERROR, 0,
								 "kest_netd: %s\n", "gone");
						 return slurp("/dev/tty") + "|" + slurp("/dev/console");
					 });
	EXPECT_EQ(tid_free(without_dates(out)),
		  "[SYSLOG_DAEMON-Error T] kest_netd: gone\n[SYSLOG_DAEMON-Error T] \n|");
}

TEST(KestlogDevices, TtyUnusableFallsBackToConsole)
{
	std::string out = in_private_dev([] { mkdir("/dev/tty", 0755); touch("/dev/console"); },
					 [] {
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "x");
						 return slurp("/dev/console");
					 });
	EXPECT_EQ(tid_free(without_dates(out)), "[UPDATER-Error T] x\n");
}

TEST(KestlogDevices, NoDeviceAtAllDropsQuietly)
{
	std::string out = in_private_dev([] {},
					 [] {
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "x");
						 return std::string(access("/dev/tty", F_OK) == 0 ? "tty" : "none");
					 });
	EXPECT_EQ(out, "none");
}

// A device that failed to open is not asked again by every level check, but a
// line to write always tries the devices: the terminal that appears after a
// failed open gets the next line, not the one 200 ms later.
TEST(KestlogDevices, ADeviceAppearingAfterAFailedOpenTakesTheNextLine)
{
	std::string out = in_private_dev([] {},
					 [] {
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "nowhere to go");
						 touch("/dev/tty");
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "kept");
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "and kept");
						 return slurp("/dev/tty");
					 });
	EXPECT_EQ(tid_free(without_dates(out)), "[UPDATER-Error T] kept\n[UPDATER-Error T] and kept\n");
}

// A logger device stand-in: a 2432-byte file maps as the level page, and its
// refusal of the write request sends the line to the terminal instead.
void make_logger(uint32_t layout, uint32_t cat_layout)
{
	mkdir("/dev/kest", 0755);
	kestlog_level_mem_data_t page{};
	page.layout_id = layout;
	page.category_layout_id = cat_layout;
	page.map[LCE_OTHER] = KESTLOG_LEVEL_WARNING;
	page.map[LCE_NETWORK] = KESTLOG_LEVEL_DEBUG;
	std::ofstream("/dev/kest/logger", std::ios::binary)
		.write(reinterpret_cast<const char *>(&page), sizeof page);
	touch("/dev/tty");
}

std::string page_behaviour()
{
	std::ostringstream o;
	o << kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_DEBUG)
	  << kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_EDEBUG)
	  << kestlog_level_is_active(&kestlog_level_mem, LCE_UHR, KESTLOG_LEVEL_WARNING)
	  << kestlog_level_is_active(&kestlog_level_mem, LCE_UHR, KESTLOG_LEVEL_INFO);
	kestlog_level_set(&kestlog_level_mem, LCE_UHR, KESTLOG_LEVEL_EDEBUG);
	kestlog_level_mem_data_t back{};
	std::ifstream("/dev/kest/logger", std::ios::binary).read(reinterpret_cast<char *>(&back), sizeof back);
	o << " shared=" << back.map[LCE_UHR] << "\n" << slurp("/dev/tty");
	return o.str();
}

TEST(KestlogDevices, LevelPageMappedAndLayoutChecked)
{
	std::string ok = in_private_dev([] { make_logger(0x19068201, 0x5BFFCA1F); }, page_behaviour);
	EXPECT_EQ(ok, "1010 shared=5\n");

	std::string bad_layout = in_private_dev([] { make_logger(0x1234, 0x999); }, page_behaviour);
	std::string prog = program_invocation_name;
	EXPECT_EQ(tid_free(without_dates(bad_layout)),
		  "1010 shared=5\n[KESTLOG-Error T] " + prog +
			  ": Shared-Memory-Layout des Logger-Kernelmoduls ist inkompatibel (Layout-ID ist "
			  "0x1234, erwartet wurde 0x19068201).\n[KESTLOG-Error T] " +
			  prog + ": Das Kernelmodul oder das Programm selbst muss aktualisiert werden.\n");

	std::string bad_list = in_private_dev([] { make_logger(0x19068201, 0x999); }, page_behaviour);
	EXPECT_NE(bad_list.find("Logger-Kategorieliste des Logger-Kernelmoduls ist inkompatibel (Listen-ID "
				"ist 0x999, erwartet wurde 0x5bffca1f)"),
		  std::string::npos)
		<< bad_list;
	EXPECT_EQ(bad_list.find("Shared-Memory"), std::string::npos);
}

// A clock that cannot be read must not make the throttle keep the logger
// away for good: the level checks try it again once the clock is back.
TEST(KestlogDevices, AFailingClockDoesNotLockTheLoggerOut)
{
	std::string out = in_private_dev([] {},
					 [] {
						 clock_fails = true;
						 const bool before = kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK,
											     KESTLOG_LEVEL_DEBUG);
						 kestlog_message(LCE_UPDATER, KESTLOG_LEVEL_ERROR, 0, "no clock");
						 clock_fails = false;
						 make_logger(0x19068201, 0x5BFFCA1F);
						 usleep(250 * 1000);
						 const bool after = kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK,
											    KESTLOG_LEVEL_DEBUG);
						 return std::to_string(before) + std::to_string(after);
					 });
	EXPECT_EQ(out, "01");
}

TEST(KestlogDevices, SplitByDelimSendsOnePiecePerLine)
{
	std::string out = in_private_dev([] { touch("/dev/tty"); }, [] {
		const char text[] = "one;two;;three;";
		kestlog_message_split_by_delim(LCE_NETWORK, KESTLOG_LEVEL_ERROR, 0, text, sizeof text - 1, ';',
					       "%s[%d]: ", "route", 7);
		kestlog_message_split_by_delim(LCE_NETWORK, KESTLOG_LEVEL_ERROR, 0, "tail", 4, ';', "p: ");
		kestlog_message_split_by_delim(LCE_NETWORK, KESTLOG_LEVEL_ERROR, 0, "", 0, ';', "empty: ");
		return slurp("/dev/tty");
	});
	EXPECT_EQ(tid_free(without_dates(out)),
		  "[NETWORK-Error T] route[7]: one\n"
		  "[NETWORK-Error T] route[7]: two\n"
		  "[NETWORK-Error T] route[7]: \n"
		  "[NETWORK-Error T] route[7]: three\n"
		  "[NETWORK-Error T] p: tail\n");
}

}  // namespace
