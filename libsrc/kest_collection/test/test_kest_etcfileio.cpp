// Settings files on temporary files (functions that take a file name).

#include "kest_etcfileio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kest_log_capture.h"

namespace {

// Owns a scratch directory for the lifetime of one object and removes it with its contents at the
// end.
class TempDir {
public:
	TempDir()
	{
		const char *base = getenv("TMPDIR");
		// An empty TMPDIR counts as unset. mkdtemp replaces the X's inside path_ itself, so path_
		// then holds the real name.
		path_ = std::string(base && *base ? base : "/tmp") + "/kest_etc.XXXXXX";
		if (!mkdtemp(path_.data()))
			path_.clear();
	}
	~TempDir()
	{
		// path_ is empty when mkdtemp failed, and then there is nothing to remove.
		if (!path_.empty())
			(void)!system(("rm -rf '" + path_ + "'").c_str());
	}
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Returns "" for a missing file as well as for an empty one, so a comparison with "" would not
// prove that the file exists.
std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Replaces the whole content. The temporary stream is destroyed at the end of the statement, so
// the text is flushed and the file closed before the caller opens it.
void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The mask keeps the permission bits and drops the file type, so results compare directly with
// values such as 0600.
mode_t mode_of(const std::string &path)
{
	struct stat st = {};
	stat(path.c_str(), &st);
	return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files.
class EtcFileTest : public ::testing::Test {
protected:
	TempDir dir;
	// Must follow dir, because members are initialised in declaration order and this one uses it.
	// It is just a name: the file exists once a test writes it.
	std::string file = dir / "settings";
};

// ---- kest_readValue ---------------------------------------------------------

TEST_F(EtcFileTest, ReadValueMatchesKeysCaseInsensitivelyAndTrims)
{
	// The same key appears twice in different case, which lets the test tell a rewound search from
	// a continued one.
	put(file, "# comment\nIP-Address:   10.0.0.1  \nempty:\nip-address: 10.0.0.2\n");
	FILE *f = fopen(file.c_str(), "r");
	ASSERT_NE(nullptr, f);
	// A marker value that shows whether a failed search writes to the buffer.
	char v[32] = "untouched";
	EXPECT_EQ(0, kest_readValue(f, true, "ip-address:", v, sizeof v));
	EXPECT_STREQ("10.0.0.1", v);
	// Without rewind the search goes on after the first match.
	EXPECT_EQ(0, kest_readValue(f, false, "ip-address:", v, sizeof v));
	EXPECT_STREQ("10.0.0.2", v);
	strcpy(v, "untouched");
	// Both entries lie behind the read position now, so the search runs to the end of the file and
	// fails.
	EXPECT_EQ(-1, kest_readValue(f, false, "ip-address:", v, sizeof v));
	EXPECT_STREQ("untouched", v);
	// A key without a value is a success with an empty string, unlike a missing key, which gives
	// -1.
	EXPECT_EQ(0, kest_readValue(f, true, "empty:", v, sizeof v));
	EXPECT_STREQ("", v);
	// Cut to the value size.
	char small[4];
	EXPECT_EQ(0, kest_readValue(f, true, "ip-address:", small, sizeof small));
	EXPECT_STREQ("10.", small);
	EXPECT_EQ(-1, kest_readValue(nullptr, true, "k:", v, sizeof v));
	EXPECT_EQ(-1, kest_readValue(f, true, nullptr, v, sizeof v));
	EXPECT_EQ(-1, kest_readValue(f, true, "k:", nullptr, 4));
	fclose(f);
}

TEST_F(EtcFileTest, ReadValueReadsOverlongLinesInPieces)
{
	// 1023 characters fill one read; what follows is read as its own line.
	put(file, std::string(1023, 'x') + "gateway: 1.2.3.4\n" + std::string(5000, 'y') + "\n");
	FILE *f = fopen(file.c_str(), "r");
	ASSERT_NE(nullptr, f);
	char v[16];
	EXPECT_EQ(0, kest_readValue(f, true, "gateway:", v, sizeof v));
	EXPECT_STREQ("1.2.3.4", v);
	// This search has to pass the 5000 y's as well: four full reads of 1023 characters and a last
	// one with the remaining 908 and the newline.
	EXPECT_EQ(-1, kest_readValue(f, true, "net-mask:", v, sizeof v));
	fclose(f);
}

// ---- network settings -------------------------------------------------------

TEST_F(EtcFileTest, EthDefaultsForMissingFileEmptyFileAndDirectory)
{
	kest_EthParams p;
	// The fill pattern would survive in any byte the reader leaves unset, padding included, and
	// make the memcmp below fail.
	memset(&p, 0x5a, sizeof p);
	EXPECT_EQ(-1, kest_readEthParams((dir / "missing").c_str(), &p));
	kest_EthParams d;
	// Zeroed first so that padding and unused text bytes have a known value for memcmp.
	memset(&d, 0, sizeof d);
	d.dhcp = true;
	strcpy(d.ownIP, "192.168.0.240");
	strcpy(d.netmask, "255.255.255.0");
	strcpy(d.gateway, "0.0.0.0");
	d.httpPort = 80;
	d.httpsPort = 443;
	EXPECT_EQ(0, memcmp(&d, &p, sizeof p)) << "defaults, padding cleared";

	put(file, "");
	memset(&p, 0x5a, sizeof p);
	// An empty file gives the same defaults as a missing one, but with 0 instead of -1.
	EXPECT_EQ(0, kest_readEthParams(file.c_str(), &p));
	EXPECT_EQ(0, memcmp(&d, &p, sizeof p));

	memset(&p, 0x5a, sizeof p);
	const std::string sub = dir / "asdir";
	ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
	// On Linux fopen can open a directory for reading and only the read fails, so a successful
	// open does not prove that there is a settings file.
	EXPECT_EQ(-1, kest_readEthParams(sub.c_str(), &p)) << "a directory is no settings file";
	EXPECT_EQ(0, memcmp(&d, &p, sizeof p));
	// A null file name fails too; later tests make this call to fill a record with defaults.
	EXPECT_EQ(-1, kest_readEthParams(nullptr, &p));
	EXPECT_EQ(-1, kest_readEthParams(file.c_str(), nullptr));
}

TEST_F(EtcFileTest, EthKeysValuesPortsAndLimits)
{
	// One file covers several rules at once: a key in capitals, a repeated key, an overlong mask,
	// a port made of letters and a "YES" in the wrong case.
	put(file,
	    "DHCP-CLIENT: no\n"
	    "ip-address: 10.1.2.3\n"
	    "ip-address: 10.9.9.9\n"
	    "net-mask: 255.255.255.0123456789\n"
	    "gateway: 10.1.2.1\n"
	    "ipv6-address: fd00::10\n"
	    "ipv6-gateway: fd00::1\n"
	    "http-port: abc\n"
	    "apipa-address: 169.254.1.2\n"
	    "vlan-int: 1 20 5\n"
	    "vlan-ext: 0 0 0\n"
	    "vpn: YES\n"
	    "force-https: yes\n"
	    "force-resolv.conf: yes\n");
	kest_EthParams p;
	ASSERT_EQ(0, kest_readEthParams(file.c_str(), &p));
	EXPECT_FALSE(p.dhcp);
	EXPECT_STREQ("10.1.2.3", p.ownIP) << "first occurrence wins";
	EXPECT_STREQ("255.255.255.012", p.netmask) << "cut to 15 characters";
	EXPECT_STREQ("10.1.2.1", p.gateway);
	EXPECT_STREQ("fd00::10", p.ipv6Addr);
	EXPECT_STREQ("fd00::1", p.ipv6Gateway);
	EXPECT_EQ(80, p.httpPort) << "letters give the default";
	EXPECT_EQ(443, p.httpsPort) << "missing gives the default";
	EXPECT_STREQ("169.254.1.2", p.apipaIP);
	EXPECT_STREQ("1 20 5", p.vlan_int);
	EXPECT_STREQ("0 0 0", p.vlan_ext);
	EXPECT_FALSE(p.useVPN) << "values are case-sensitive";
	EXPECT_TRUE(p.forceHttps);
	EXPECT_TRUE(p.forceResolvConf);

	// Ports are reduced to 16 bits and a result of 0 becomes the default 80: 65536 gives 0 and so
	// 80, 65537 gives 1, and -1 gives 65535. For DHCP, "YES" and "yess" count as no, while a
	// missing key means yes.
	struct {
		const char *text;
		uint16_t http;
		bool dhcp;
	} ports[] = {
		{"http-port: 0\ndhcp-client: YES\n", 80, false},
		{"http-port: 65536\ndhcp-client: yes\n", 80, true},	// low 16 bits 0
		{"http-port: 8080\ndhcp-client: yess\n", 8080, false},
		{"http-port: 65537\n", 1, true},
		{"http-port: -1\n", 65535, true},
	};
	for (const auto &c : ports) {
		// Replaces the previous row's file, so a key missing from this row really is missing.
		put(file, c.text);
		ASSERT_EQ(0, kest_readEthParams(file.c_str(), &p));
		EXPECT_EQ(c.http, p.httpPort) << c.text;
		EXPECT_EQ(c.dhcp, p.dhcp) << c.text;
	}
}

TEST_F(EtcFileTest, EqualTextsGiveEqualRecords)
{
	// A value read over a default leaves nothing of the default behind it,
	// so the daemon's byte-for-byte comparison sees only real changes.
	put(file, "ip-address: 10.0.0.5\n");
	kest_EthParams a, b;
	ASSERT_EQ(0, kest_readEthParams(file.c_str(), &a));
	// Returns -1 for the null name but still fills b with the defaults, which is what is needed
	// here.
	kest_readEthParams(nullptr, &b);
	memset(b.ownIP, 0, sizeof b.ownIP);
	strcpy(b.ownIP, "10.0.0.5");
	EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
}

TEST_F(EtcFileTest, EthBinaryJunkAndOverlongValuesStayInTheirFields)
{
	std::string junk;
	// 37 is odd, so i * 37 runs through all 256 byte values every 256 steps. The junk therefore
	// contains NULs and newlines as well as high bytes.
	for (int i = 0; i < 4096; ++i)
		junk += static_cast<char>((i * 37) & 0xff);
	// The newline after the junk puts vlan-int at the start of a line. The last string needs its
	// explicit length of 18, because a plain literal would end at the NUL inside the key.
	put(file, junk + "\nvlan-int: " + std::string(300, '7') + "\nip-address:\t" + std::string(2000, '1') + "\n" +
			  std::string("gat\0eway: 1.1.1.1\n", 18));
	kest_EthParams p;
	ASSERT_EQ(0, kest_readEthParams(file.c_str(), &p));
	// Comparing with a std::string reads the field up to its NUL, so this also proves that the cut
	// value is terminated.
	EXPECT_EQ(std::string(31, '7'), p.vlan_int);
	EXPECT_EQ(std::string(15, '1'), p.ownIP);
	EXPECT_STREQ("0.0.0.0", p.gateway) << "a NUL inside the key is no match";
}

TEST_F(EtcFileTest, EthBufferHasTheFileFormat)
{
	kest_EthParams p;
	kest_readEthParams(nullptr, &p);	// defaults
	// A port of 0 is not written as such: the builder puts the default 80 into the text and into
	// the record.
	p.httpPort = 0;
	strcpy(p.ipv6Gateway, "fd00::1");	// without an address: not written
	strcpy(p.vlan_int, "1 20 5");
	char *text = nullptr;
	uint32_t len = 0;
	ASSERT_EQ(0, kest_buildEthParamsBuffer(&p, &text, &len));
	const std::string expected = "dhcp-client: yes\n"
				     "ip-address: 192.168.0.240\n"
				     "net-mask: 255.255.255.0\n"
				     "gateway: 0.0.0.0\n"
				     "http-port: 80\n"
				     "https-port: 443\n"
				     "vlan-int: 1 20 5\n"
				     "vpn: no\n"
				     "force-https: no\n";
	// Built from text and len, so a wrong length shows up as well as wrong content.
	EXPECT_EQ(expected, std::string(text, len));
	EXPECT_EQ(80, p.httpPort) << "the record itself is corrected";
	// A successful build hands over a heap buffer that the caller frees, and the next build stores
	// a new pointer in text, so the old one must be freed first.
	free(text);

	// With an address set, the gateway that was left out above now appears as well.
	strcpy(p.ipv6Addr, "fd00::10");
	p.forceResolvConf = true;
	p.dhcp = false;
	ASSERT_EQ(0, kest_buildEthParamsBuffer(&p, &text, &len));
	const std::string t(text, len);
	free(text);
	// The neighbouring lines are part of the pattern, so it checks the position of both IPv6 lines
	// and not just their presence.
	EXPECT_NE(std::string::npos, t.find("gateway: 0.0.0.0\nipv6-address: fd00::10\nipv6-gateway: fd00::1\nhttp-port:"));
	EXPECT_NE(std::string::npos, t.find("dhcp-client: no\n"));
	// rfind must hit exactly one line length before the end, which proves that this is the last
	// line.
	EXPECT_EQ(t.size() - strlen("force-resolv.conf: yes\n"), t.rfind("force-resolv.conf: yes\n"));

	EXPECT_EQ(-1, kest_buildEthParamsBuffer(nullptr, &text, &len));
	EXPECT_EQ(-1, kest_buildEthParamsBuffer(&p, nullptr, &len));
	EXPECT_EQ(-1, kest_buildEthParamsBuffer(&p, &text, nullptr));
}

TEST_F(EtcFileTest, EthValuesCannotAddLines)
{
	kest_EthParams p;
	kest_readEthParams(nullptr, &p);
	// The part after the newline would read as a setting of its own if it reached the file.
	strcpy(p.vlan_int, "1 20 5\nvpn: yes");
	char *text = nullptr;
	uint32_t len = 0;
	ASSERT_EQ(0, kest_buildEthParamsBuffer(&p, &text, &len));
	const std::string t(text, len);
	free(text);
	// The value ends at its newline, and the vpn line that follows comes from the record, which
	// still says no.
	EXPECT_NE(std::string::npos, t.find("vlan-int: 1 20 5\nvpn: no\n")) << t;
	// A field without its terminator is written up to its size only.
	memset(p.ownIP, '9', sizeof p.ownIP);
	ASSERT_EQ(0, kest_buildEthParamsBuffer(&p, &text, &len));
	// Sixteen nines fill the field completely, so the writer has to stop at the field size instead
	// of looking for a NUL.
	EXPECT_NE(std::string::npos, std::string(text, len).find("ip-address: " + std::string(16, '9') + "\nnet-mask:"));
	free(text);
}

TEST_F(EtcFileTest, EthWriteThenReadGivesTheSameRecord)
{
	kest_EthParams p;
	kest_readEthParams(nullptr, &p);
	p.dhcp = false;
	// Texts replace their whole field, as the reader does.
	memset(p.ownIP, 0, sizeof p.ownIP);
	strcpy(p.ownIP, "10.0.0.5");
	// The defaults leave this field zeroed, so strcpy alone gives the same bytes as the reader;
	// ownIP above had an old value to clear.
	strcpy(p.ipv6Addr, "fd00::5");
	p.httpsPort = 8443;
	strcpy(p.apipaIP, "169.254.0.5");
	strcpy(p.vlan_ext, "1 30 3");
	p.useVPN = true;
	// With a prepared text and no record: written as it is, no link change.
	ASSERT_EQ(0, kest_writeEthParams(nullptr, file.c_str(), "vpn: yes\n", 9));
	EXPECT_EQ("vpn: yes\n", slurp(file));
	// The record form writes the file; the link step is tested in a private root.
	char *text = nullptr;
	uint32_t len = 0;
	ASSERT_EQ(0, kest_buildEthParamsBuffer(&p, &text, &len));
	// The text comes from the record but the record argument stays null, so the file is written
	// without the link step.
	ASSERT_EQ(0, kest_writeEthParams(nullptr, file.c_str(), text, len));
	free(text);
	kest_EthParams back;
	ASSERT_EQ(0, kest_readEthParams(file.c_str(), &back));
	// Byte equality holds only if unused bytes and padding match too, which is why ownIP was
	// cleared before it was set.
	EXPECT_EQ(0, memcmp(&p, &back, sizeof p));

	// Three refusals: no file name, neither a record nor a text, and a file whose parent directory
	// does not exist.
	EXPECT_EQ(-1, kest_writeEthParams(&p, nullptr, nullptr, 0));
	EXPECT_EQ(-1, kest_writeEthParams(nullptr, file.c_str(), nullptr, 0));
	EXPECT_EQ(-1, kest_writeEthParams(nullptr, (dir / "no/such/dir").c_str(), "x", 1));
}

// ---- other files --------------------------------------------------------------

TEST_F(EtcFileTest, NameServers)
{
	kest_ResolvParams r = {};
	strcpy(r.dns1IP, "10.0.0.53");
	ASSERT_EQ(0, kest_writeResolvParams(&r, file.c_str(), nullptr, 0));
	EXPECT_EQ("nameserver 10.0.0.53\nnameserver 0.0.0.0\n", slurp(file));

	// Unrelated lines are skipped, the key matches in any case, and a third server is ignored
	// because the record holds two.
	put(file, "search lan\nnameserver 1.1.1.1\noptions x\nNameServer 8.8.8.8\nnameserver 9.9.9.9\n");
	memset(&r, 0x5a, sizeof r);
	ASSERT_EQ(0, kest_readResolvParams(file.c_str(), &r));
	EXPECT_STREQ("1.1.1.1", r.dns1IP);
	EXPECT_STREQ("8.8.8.8", r.dns2IP);
	put(file, "search lan\n");
	// No nameserver line is still a success, and both fields are emptied instead of keeping the
	// addresses read before.
	ASSERT_EQ(0, kest_readResolvParams(file.c_str(), &r));
	EXPECT_STREQ("", r.dns1IP);
	EXPECT_STREQ("", r.dns2IP);
	EXPECT_EQ(-1, kest_readResolvParams((dir / "missing").c_str(), &r));
}

TEST_F(EtcFileTest, SecondAddress)
{
	kest_SvipParams s = {};
	strcpy(s.svipAddr, "10.2.0.1");
	strcpy(s.svipMask, "255.255.0.0");
	ASSERT_EQ(0, kest_writeSvipParams(file.c_str(), &s));
	EXPECT_EQ("net-address: 10.2.0.1\nnet-mask: 255.255.0.0\n", slurp(file));
	kest_SvipParams back;
	ASSERT_EQ(0, kest_readSvipParams(file.c_str(), &back));
	EXPECT_EQ(0, memcmp(&s, &back, sizeof s));
	put(file, "net-address: 10.2.0.1\n");
	// A missing key fails the read, but the address that was found is still stored and the missing
	// mask comes back empty.
	EXPECT_EQ(-1, kest_readSvipParams(file.c_str(), &back)) << "missing key";
	EXPECT_STREQ("10.2.0.1", back.svipAddr);
	EXPECT_STREQ("", back.svipMask);
}

TEST_F(EtcFileTest, ProxyAndLongUrl)
{
	kest_ProxyParams p;
	// An empty file yields the defaults: no proxy, an empty URL and port 3128.
	put(file, "");
	ASSERT_EQ(0, kest_readProxyParams(file.c_str(), &p));
	EXPECT_FALSE(p.useProxy);
	EXPECT_STREQ("", p.proxyUrl);
	EXPECT_EQ(3128, p.proxyPort);

	p.useProxy = true;
	// Fills the field to its limit of 255 characters plus the NUL, the longest URL that can make
	// the round trip.
	memset(p.proxyUrl, 'u', sizeof p.proxyUrl - 1);
	p.proxyUrl[sizeof p.proxyUrl - 1] = '\0';
	p.proxyPort = 8080;
	ASSERT_EQ(0, kest_writeProxyParams(&p, file.c_str()));
	EXPECT_EQ("use-proxy: 1\nip-address: " + std::string(255, 'u') + "\nproxy-port: 8080\n", slurp(file));
	kest_ProxyParams back;
	ASSERT_EQ(0, kest_readProxyParams(file.c_str(), &back));
	EXPECT_EQ(0, memcmp(&p, &back, sizeof p));
	// For this key 2 does not count as on, whereas the remote-logging key accepts a 7.
	put(file, "use-proxy: 2\n");
	ASSERT_EQ(0, kest_readProxyParams(file.c_str(), &back));
	EXPECT_FALSE(back.useProxy);
}

TEST_F(EtcFileTest, ProxyCredentialsAreOwnerOnly)
{
	put(file, "old\n");
	// Set explicitly so that the test does not depend on the umask: the writer must tighten the
	// mode of an existing file, not just create new ones with 0600.
	chmod(file.c_str(), 0644);
	kest_ProxyAuthParams a = {};
	a.useProxyAuth = true;
	strcpy(a.user, "Aladdin");
	strcpy(a.passwd, "open sesame");
	ASSERT_EQ(0, kest_writeProxyAuthParams(&a, file.c_str()));
	EXPECT_EQ(0600u, mode_of(file));
	EXPECT_EQ("authorization: 1\nusername: Aladdin\npassword: open sesame\nbasicname64: QWxhZGRpbjpvcGVuIHNlc2FtZQ==\n",
		  slurp(file));
	const std::string fresh = dir / "fresh";
	ASSERT_EQ(0, kest_writeProxyAuthParams(&a, fresh.c_str()));
	EXPECT_EQ(0600u, mode_of(fresh));

	// The order of keys is free, and user and password come from their own lines, not from the
	// basicname64 line.
	put(file, "basicname64: eDp5\npassword: real\nusername: u\nauthorization: 1\n");
	kest_ProxyAuthParams back;
	ASSERT_EQ(0, kest_readProxyAuthParams(file.c_str(), &back));
	EXPECT_TRUE(back.useProxyAuth);
	EXPECT_STREQ("u", back.user);
	EXPECT_STREQ("real", back.passwd);

	char b64[64];
	EXPECT_STREQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", kest_getProxyAuthBase64Basicname(&a, b64, sizeof b64));
	// User, colon and password make 19 bytes, which Base64 turns into 7 groups of 4, so 28
	// characters and a NUL.
	char small[28];	// needs 29 with the terminator
	// The old text shows that a buffer that is too small is set to "" and neither keeps its
	// content nor gets a partial value.
	strcpy(small, "stale");
	EXPECT_STREQ("", kest_getProxyAuthBase64Basicname(&a, small, sizeof small));
	EXPECT_EQ(nullptr, kest_getProxyAuthBase64Basicname(&a, nullptr, 10));
}

TEST_F(EtcFileTest, RemoteLoggingRoundTripAndDefaults)
{
	remote_logging_t rl = {};
	rl.active = true;
	rl.srv_active = true;
	strcpy(rl.srv_addr, "10.0.0.99");
	rl.srv_port = 1514;
	rl.notify = true;
	// The pair is the active flag and the delay. The expected text shows this entry as level 2 and
	// the next one as level 3.
	rl.notifyLevels[KESTDB_NOTIFY_LEVEL_MAJOR_MALFUNCT] = {1, 300};
	rl.notifyLevels[KESTDB_NOTIFY_LEVEL_SECURITY_WARNING] = {1, 5};
	ASSERT_EQ(0, kest_write_LoggingServerParams(file.c_str(), &rl));
	EXPECT_EQ("remote-logging: 1\nremote-server-logging: 1\nremote-server-ip-address: 10.0.0.99\n"
		  "remote-server-port: 1514\nnotify: 1\n"
		  "notify-level-0-active: 0\nnotify-level-0-delay: 0\nnotify-level-1-active: 0\nnotify-level-1-delay: 0\n"
		  "notify-level-2-active: 1\nnotify-level-2-delay: 300\nnotify-level-3-active: 1\nnotify-level-3-delay: 5\n",
		  slurp(file));
	remote_logging_t back;
	ASSERT_EQ(0, kest_read_LoggingServerParams(file.c_str(), &back));
	EXPECT_EQ(rl.active, back.active);
	EXPECT_EQ(rl.srv_active, back.srv_active);
	EXPECT_STREQ(rl.srv_addr, back.srv_addr);
	EXPECT_EQ(rl.srv_port, back.srv_port);
	EXPECT_EQ(rl.notify, back.notify);
	for (int i = 0; i < KESTDB_NOTIFY_LEVEL_COUNT; ++i) {
		EXPECT_EQ(rl.notifyLevels[i].notifyActive, back.notifyLevels[i].notifyActive) << i;
		EXPECT_EQ(rl.notifyLevels[i].notifyDelay, back.notifyLevels[i].notifyDelay) << i;
	}

	// Covers values outside 0 and 1: 7 switches logging on, and 258 is stored in one byte as 258 -
	// 256 = 2. Keys left out fall back to their defaults.
	put(file, "remote-logging: 7\nnotify-level-1-active: 258\n");
	ASSERT_EQ(0, kest_read_LoggingServerParams(file.c_str(), &back));
	EXPECT_TRUE(back.active);
	EXPECT_FALSE(back.srv_active);
	EXPECT_STREQ("0.0.0.0", back.srv_addr);
	EXPECT_EQ(514, back.srv_port);
	EXPECT_EQ(2, back.notifyLevels[1].notifyActive) << "cut to one byte";
	EXPECT_EQ(-1, kest_read_LoggingServerParams((dir / "missing").c_str(), &back));
	EXPECT_EQ(-1, read_File_LoggingServerParams(nullptr, &back));
}

TEST_F(EtcFileTest, FtpPasswordLine)
{
	LogCapture log;
	// The Info level has to be active, or the success line checked below would not be captured.
	log.level(LCE_DB_ACCESS, KESTLOG_LEVEL_INFO);
	ASSERT_EQ(0, kest_writeFTPPasswd(file.c_str(), "ftpuser", "s3cret", LCE_DB_ACCESS));
	EXPECT_EQ("ftpuser:s3cret:1:1::/data/ftp:/bin/false\n", slurp(file));
	EXPECT_EQ(0600u, mode_of(file));
	const auto info = log.grep("[DB_ACCESS-Info ");
	ASSERT_EQ(1u, info.size()) << log.text();
	// The logged entry has an empty password field, so the account can be followed in the log
	// without its password.
	EXPECT_NE(std::string::npos, info[0].find(": " + file + " -> ftpuser::1:1::/data/ftp:/bin/false")) << info[0];
	EXPECT_EQ(std::string::npos, log.text().find("s3cret"));

	// Fields that would add fields or entries are refused; the file stays.
	for (const char *bad : {"x:0:0::/:/bin/sh", "pw\nroot::0:0::/:/bin/sh"}) {
		// Two bad strings, each tried as password and as user name, give four refusals; the null
		// name and the 600-character name below make six.
		EXPECT_EQ(-1, kest_writeFTPPasswd(file.c_str(), "ftpuser", bad, LCE_DB_ACCESS));
		EXPECT_EQ(-1, kest_writeFTPPasswd(file.c_str(), bad, "pw", LCE_DB_ACCESS));
	}
	EXPECT_EQ(-1, kest_writeFTPPasswd(file.c_str(), nullptr, "pw", LCE_DB_ACCESS));
	EXPECT_EQ(-1, kest_writeFTPPasswd(file.c_str(), std::string(600, 'u').c_str(), "pw", LCE_DB_ACCESS));
	EXPECT_EQ(6u, log.count("[DB_ACCESS-Error ")) << log.text();
	// The function name also stands in the Info line of the successful write, so one is subtracted
	// to leave the six errors.
	EXPECT_EQ(6u, log.count("kest_writeFTPPasswd:") - 1);
	EXPECT_EQ(6u, log.count(":Ungueltige(r) Parameter"));
	EXPECT_EQ("ftpuser:s3cret:1:1::/data/ftp:/bin/false\n", slurp(file));
	EXPECT_EQ(-1, kest_writeFTPPasswd((dir / "no/dir/passwd").c_str(), "u", "p", LCE_DB_ACCESS));
	// The slash binds tighter than the plus signs, so the path is joined first and then placed
	// between the two parts of the message.
	EXPECT_EQ(1u, log.count(":Kann Datei " + dir / "no/dir/passwd" + " nicht oeffnen")) << log.text();
}

TEST_F(EtcFileTest, GenericLineReadersAndWriters)
{
	FILE *w = fopen(file.c_str(), "w");
	ASSERT_NE(nullptr, w);
	EXPECT_TRUE(writeString(w, "10.0.0.1", "server:"));
	EXPECT_TRUE(writeBoolean(w, true, "enabled:"));
	// The value is cut at its newline, so no "injected" line reaches the file. The key is written
	// in the case given here.
	EXPECT_TRUE(writeString(w, "10.0.0.2\ninjected: 1", "SERVER:"));
	EXPECT_TRUE(writeBoolean(w, false, "enabled:"));
	EXPECT_FALSE(writeString(w, nullptr, "x:"));
	EXPECT_FALSE(writeBoolean(nullptr, true, "x:"));
	fclose(w);
	EXPECT_EQ("server: 10.0.0.1\nenabled: 1\nSERVER: 10.0.0.2\nenabled: 0\n", slurp(file));

	FILE *f = fopen(file.c_str(), "r");
	ASSERT_NE(nullptr, f);
	char buf[16];
	mem_buf_t dst = {};
	dst.str = buf;
	dst.len = sizeof buf;
	// The index counts from 0 and ignores case, so 1 selects the "SERVER:" line.
	EXPECT_TRUE(readIpAddr(f, &dst, "server:", 1));
	EXPECT_STREQ("10.0.0.2", buf);
	// Finds the first entry although the call before had read past it, so this search starts from
	// the beginning of the file.
	EXPECT_TRUE(readString(f, &dst, "server:"));
	EXPECT_STREQ("10.0.0.1", buf);
	// The file has two matching lines, indexes 0 and 1.
	EXPECT_FALSE(readIpAddr(f, &dst, "server:", 2));
	// Shares buf with dst but claims 3 bytes, so the value is cut to "10" and its NUL.
	mem_buf_t tiny = dst;
	tiny.len = 3;
	EXPECT_TRUE(readString(f, &tiny, "server:"));
	EXPECT_STREQ("10", buf);
	// A null string with length 0 offers no place for a result and is refused.
	mem_buf_t none = {};
	EXPECT_FALSE(readString(f, &none, "server:"));

	// readBoolean continues from the current position.
	rewind(f);
	bool b = false;
	EXPECT_TRUE(readBoolean(f, &b, "enabled:"));
	EXPECT_TRUE(b);
	EXPECT_TRUE(readBoolean(f, &b, "enabled:"));
	EXPECT_FALSE(b);
	// Both entries have been consumed in file order, first 1 and then 0, so the third call reaches
	// the end and fails.
	EXPECT_FALSE(readBoolean(f, &b, "enabled:"));
	fclose(f);
}

} // namespace
