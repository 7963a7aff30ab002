// The VPN supervisor's pieces that need no device node and no client: the
// environment handed to the client and the reading of the launcher's status.
// Everything that creates nodes or ends processes runs in the device
// sandbox only (sandbox_vpn.sh).

#include "vpn_internal.h"

#include "kest_log_capture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> strings(char **v)
{
	std::vector<std::string> out;
	for (; v && *v; ++v)
		out.push_back(*v);
	return out;
}

void free_vector(char **v)
{
	for (char **p = v; p && *p; ++p)
		std::free(*p);
	std::free(v);
}

} // namespace

TEST(VpnEnvironment, PreloadFirstThenTheDaemonsOwnUnchanged)
{
	char a[] = "PATH=/system/bin:/bin", b[] = "HOME=/data", c[] = "LD_PRELOAD=/other.so", d[] = "EMPTY=";
	char *env[] = {a, b, c, d, nullptr};
	char **out = kest_vpn::build_environ(env);
	ASSERT_NE(out, nullptr);
	const std::vector<std::string> want = {"LD_PRELOAD=/opt/tessmar/lib/libkestlog_wrapper.so",
					       "PATH=/system/bin:/bin", "HOME=/data", "LD_PRELOAD=/other.so", "EMPTY="};
	EXPECT_EQ(strings(out), want);
	// Copies: the client's environment does not change with the daemon's.
	EXPECT_NE(out[1], a);
	a[0] = 'X';
	EXPECT_EQ(std::string(out[1]), "PATH=/system/bin:/bin");
	free_vector(out);

	char *none[] = {nullptr};
	out = kest_vpn::build_environ(none);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(strings(out), std::vector<std::string>{"LD_PRELOAD=/opt/tessmar/lib/libkestlog_wrapper.so"});
	free_vector(out);
}

TEST(VpnLauncher, StatusesAndTheirLines)
{
	const struct {
		int status;
		int result;
		const char *line;
	} cases[] = {
		{W_EXITCODE(0, 0), 0, nullptr},
		{W_EXITCODE(1, 0), -1, "kest_netd: OpenVPN exited with status=1"},
		{W_EXITCODE(255, 0), -1, "kest_netd: OpenVPN exited with status=255"},
		{W_EXITCODE(0, SIGKILL), -1, "kest_netd: OpenVPN killed by signal 9"},
		{W_STOPCODE(SIGSTOP), -1, nullptr},	// neither: -1 without a word
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		kest_test::log_reset();
		EXPECT_EQ(kest_vpn::launcher_result(c.status), c.result);
		const auto lines = kest_test::log_lines();
		if (!c.line) {
			EXPECT_TRUE(lines.empty());
			continue;
		}
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].text, c.line);
		EXPECT_EQ(lines[0].level, KESTLOG_LEVEL_ERROR);
		EXPECT_EQ(lines[0].category, LCE_SYSLOG_DAEMON);
	}
}
