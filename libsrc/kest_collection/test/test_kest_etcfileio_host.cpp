// Settings functions with fixed paths (/data/etc/resolv.switch,
// /data/etc/syslogd.conf), each case in a private root with a fresh /data.

#include "kest_etcfileio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "kest_device_root.h"

using kest_test::in_device_root;
using kest_test::put_file;
using kest_test::slurp;

namespace {

std::string link_target(const char *path)
{
	char buf[256];
	const ssize_t n = readlink(path, buf, sizeof buf - 1);
	return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
}

TEST(EtcFilesFixedPaths, WritingNetworkSettingsPointsTheResolverSwitch)
{
	struct Case {
		bool dhcp, force;
		const char *expected;
	} cases[] = {
		{true, false, "/data/etc/resolv.dhcp"},
		{true, true, "/data/etc/resolv.conf"},
		{false, false, "/data/etc/resolv.conf"},
	};
	for (const Case &c : cases) {
		const std::string out = in_device_root([] {}, [&] {
			kest_EthParams p;
			kest_readEthParams(nullptr, &p);
			p.dhcp = c.dhcp;
			p.forceResolvConf = c.force;
			// The link exists already: it is re-pointed, not refused.
			(void)!symlink("/data/etc/somewhere", KEST_RESOLV_SWITCH_LINK);
			const int rc = kest_writeEthParams(&p, KEST_ETH_CONF_FILE, nullptr, 0);
			kest_EthParams back;
			kest_readEthParams(KEST_ETH_CONF_FILE, &back);
			return std::to_string(rc) + "|" + link_target(KEST_RESOLV_SWITCH_LINK) + "|" +
			       std::to_string(memcmp(&p, &back, sizeof p) == 0);
		});
		EXPECT_EQ(std::string("0|") + c.expected + "|1", out) << c.dhcp << c.force;
	}

	// A prepared text with a record: the text is written, the record decides
	// the link. Without a record the link is left alone.
	const std::string out = in_device_root([] {}, [] {
		kest_EthParams p;
		kest_readEthParams(nullptr, &p);
		p.dhcp = false;
		const int rc1 = kest_writeEthParams(&p, KEST_ETH_CONF_FILE, "dhcp-client: yes\n", 17);
		const std::string l1 = link_target(KEST_RESOLV_SWITCH_LINK);
		unlink(KEST_RESOLV_SWITCH_LINK);
		const int rc2 = kest_writeEthParams(nullptr, KEST_ETH_CONF_FILE, "x\n", 2);
		return std::to_string(rc1) + l1 + "|" + std::to_string(rc2) + link_target(KEST_RESOLV_SWITCH_LINK) + "|" +
		       slurp(KEST_ETH_CONF_FILE);
	});
	EXPECT_EQ("0/data/etc/resolv.conf|0(none)|x\n", out);

	// An unwritable settings file: failure, and the link is not touched.
	const std::string ro = in_device_root([] {}, [] {
		mkdir(KEST_ETH_CONF_FILE, 0755);	// a directory where the file should be
		kest_EthParams p;
		kest_readEthParams(nullptr, &p);
		return std::to_string(kest_writeEthParams(&p, KEST_ETH_CONF_FILE, nullptr, 0)) +
		       link_target(KEST_RESOLV_SWITCH_LINK);
	});
	EXPECT_EQ("-1(none)", ro);
}

const char kSyslogd[] = "remote-logging: 1\nremote-server-logging: 1\nremote-server-ip-address: 10.0.0.9\n"
			"remote-server-port: 1514\nnotify: 1\nnotify-level-2-active: 1\nnotify-level-2-delay: 60\n";

remote_logging_t old_record()
{
	remote_logging_t o = {};
	o.active = true;
	o.srv_active = true;
	strcpy(o.srv_addr, "10.0.0.9");
	o.srv_port = 1514;
	return o;
}

std::string check(const std::string &file_text, bool write_file = true)
{
	return in_device_root(
		[&] {
			if (write_file)
				put_file(KEST_SYSLOGD_CONF_FILE, file_text);
		},
		[] {
			const remote_logging_t o = old_record();
			remote_logging_t n = {};
			strcpy(n.srv_addr, "unfilled");
			n.srv_port = 4242;
			const bool changed = kest_check4syslogd_LoggingServerParams(&o, &n);
			char buf[128];
			snprintf(buf, sizeof buf, "%d %d%d %s %u %d %u/%u", changed, n.active, n.srv_active, n.srv_addr,
				 n.srv_port, n.notify, n.notifyLevels[2].notifyActive, n.notifyLevels[2].notifyDelay);
			return std::string(buf);
		});
}

TEST(EtcFilesFixedPaths, SyslogdConfChangeDetection)
{
	EXPECT_EQ("0 11 10.0.0.9 1514 1 1/60", check(kSyslogd));
	// No "remote-logging:" line but otherwise equal: no change.
	EXPECT_EQ("0 01 10.0.0.9 1514 1 1/60", check(std::string(kSyslogd).substr(strlen("remote-logging: 1\n"))));
	EXPECT_EQ("1 01 10.0.0.9 1514 1 1/60", check(std::string("remote-logging: 0\n") + (kSyslogd + 18)));
	struct {
		const char *from, *to;
	} edits[] = {
		{"remote-server-logging: 1\n", ""},			// missing: changed
		{"remote-server-logging: 1", "remote-server-logging: 0"},
		{"remote-server-port: 1514\n", ""},
		{"1514", "1515"},
		{"remote-server-ip-address: 10.0.0.9\n", ""},
		{"10.0.0.9", "10.0.0.90"},
	};
	for (const auto &e : edits) {
		std::string t = kSyslogd;
		t.replace(t.find(e.from), strlen(e.from), e.to);
		EXPECT_EQ('1', check(t)[0]) << t;
	}
	// No file: no change reported, nothing filled in.
	EXPECT_EQ("0 00 unfilled 4242 0 0/0", check("", false));
	remote_logging_t o = old_record();
	EXPECT_FALSE(kest_check4syslogd_LoggingServerParams(&o, nullptr));
}

} // namespace
