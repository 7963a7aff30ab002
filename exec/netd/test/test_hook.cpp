// The DHCP hook's decoders and writers, and the client command line.
#include <cstdlib>
#include <gtest/gtest.h>

#include "dhcpc_callback.h"
#include "interface_config.h"
#include "netd_fakes.h"

namespace {

// Builds the string from the returned length, so decoded zero bytes stay in the result.
std::string unescape(const char *text)
{
	uint8_t out[256];
	const size_t n = dhcpc_unescape_option43(text, out, sizeof out);
	return std::string(reinterpret_cast<char *>(out), n);
}

TEST(Option43, Unescape)
{
	const struct {
		const char *in;
		std::string out;
	} cases[] = {
		{"abc", "abc"},
		{"\\\\\\\"\\$\\&\\'\\`\\|", "\\\"$&'`|"},
		{"B\\010", std::string("B\x08", 2)},
		{"\\000\\377", std::string("\0\xff", 2)},
		{"x\\01", "x"},	// an escape cut short ends the text
	};
	for (const auto &c : cases)
		EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

struct seen {
	int code;
	std::string value;
};

// Matches the reader's callback signature; ctx carries the vector that read() passes through.
void collect(void *ctx, int code, const uint8_t *v, int len)
{
	static_cast<std::vector<seen> *>(ctx)->push_back({code, std::string(reinterpret_cast<const char *>(v), len)});
}

std::vector<seen> read(const std::string &bytes)
{
	std::vector<seen> s;
	dhcpc_read_suboptions(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), collect, &s);
	return s;
}

TEST(Option43, SubOptionReader)
{
	// The literal is split because a hex escape would swallow the letters a and b that follow it.
	// The length 9 is given explicitly since the data starts with a zero byte.
	auto s = read(std::string("\x00\x42\x02" "ab" "\x43\x00\x01" "x", 9));	// pad, 66 "ab", 67 with length 0 then 1
	ASSERT_EQ(s.size(), 2u);
	EXPECT_EQ(s[0].code, 66);
	EXPECT_EQ(s[0].value, "ab");
	EXPECT_EQ(s[1].code, 67);
	EXPECT_EQ(s[1].value, "x");

	// The length byte promises 4 bytes but only 2 follow.
	s = read("\x42\x04" "ab");	// cut short: padded with zero bytes, still delivered
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].value, std::string("ab\0\0", 4));

	EXPECT_TRUE(read("\x42").empty());	// a code without length is dropped
}

TEST(Option43, DecodeSetsVariables)
{
	// Cleared first, so that the values checked below can only come from this decode.
	unsetenv("new_tftp_server_name");
	unsetenv("new_vlan_id");
	netd_test::log_clear();
	// B, \010 (length 8), 10.0.0.1; then 132 "7"; then 200 with a control byte
	decode_option_43("B\\01010.0.0.1\\204\\0017\\310\\002a\\001");
	// An ASSERT, because the string comparison below needs a variable that exists.
	ASSERT_NE(getenv("new_tftp_server_name"), nullptr);
	EXPECT_STREQ(getenv("new_tftp_server_name"), "10.0.0.1");
	// \204 is octal for 132. In \0017 the escape takes three digits, giving length 1, and the 7 is
	// the value.
	EXPECT_STREQ(getenv("new_vlan_id"), "7");
	EXPECT_TRUE(netd_test::log_has("kest_netd: decode_option_43: option 66, len=8, value=10.0.0.1"));
	// The control byte is logged as a dot, while len still counts it.
	EXPECT_TRUE(netd_test::log_has("kest_netd: decode_option_43: option 200, len=2, value=a."));
}

// Captures the output in memory. With open_memstream, buf and len are dependable only after a
// flush or close, so the string is made after fclose(), and buf must then be freed.
std::string written(const char *value, int nr)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	write_buffer(value, nr, f);
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

TEST(Hook, WriteBufferTrimsAndRefusesLineBreaks)
{
	// Blanks are trimmed at both ends only; the one between two addresses stays, as the next check
	// shows.
	EXPECT_EQ(written("  10.99.0.1 \t", 66), "66:10.99.0.1\n");
	EXPECT_EQ(written("10.0.0.1 10.0.0.2", 42), "42:10.0.0.1 10.0.0.2\n");
	EXPECT_EQ(written("boot.cfg\n42:6.6.6.6", 67), "");	// would add an NTP line of its own
	EXPECT_EQ(written("a\x01" "b", 67), "");
	// An overlong value is dropped entirely, not shortened.
	EXPECT_EQ(written(std::string(300, 'a').c_str(), 67), "");
}

// Both limits are inclusive, surrounding blanks are accepted, and trailing text or a number too
// big for the type is refused.
TEST(Hook, VlanValuesAreWholeNumbersInRange)
{
	const struct {
		const char *text;
		long lo, hi;
		int rc, value;
	} cases[] = {
		{"10", 0, 4094, 0, 10}, {" 4094 ", 0, 4094, 0, 4094}, {"4095", 0, 4094, -1, 0},
		{"-1", 0, 4094, -1, 0}, {"10; reboot", 0, 4094, -1, 0}, {"", 0, 4094, -1, 0},
		{"7", 0, 7, 0, 7},	{"8", 0, 7, -1, 0},	      {"99999999999999999999", 0, 4094, -1, 0},
	};
	for (const auto &c : cases) {
		int v = -5;
		EXPECT_EQ(dhcpc_parse_ranged(c.text, c.lo, c.hi, &v), c.rc) << c.text;
		// On a refusal only the return code is checked, not what v holds.
		if (c.rc == 0) {
			EXPECT_EQ(v, c.value);
		}
	}
}

TEST(DhcpClient, HostNameAndCommand)
{
	// Room for 16 characters and the terminating zero: 7 from the name plus 9 for "-53-54-01".
	char h[17];
	ASSERT_EQ(netd_dhcp_hostname(h, sizeof h, "OrvikPhone", "02:4B:45:53:54:01"), 16);
	EXPECT_STREQ(h, "OrvikPh-53-54-01");	// seven characters, then the last three bytes
	ASSERT_EQ(netd_dhcp_hostname(h, sizeof h, "Tam", "02:4B:45:53:54:01"), 12);
	EXPECT_STREQ(h, "Tam-53-54-01");
	// Without a MAC address there is no suffix to build, so the call fails instead of returning
	// the bare name.
	EXPECT_EQ(netd_dhcp_hostname(h, sizeof h, "Tam", ""), -1);

	char cmd[512];
	ASSERT_GT(netd_dhcp_command(cmd, sizeof cmd, "Tam-53-54-01", "tessmar-tamir", "02:4B:45:53:54:01",
				    "/system/bin/kest_netd", "eth0"),
		  0);
	EXPECT_STREQ(cmd, "dhcpcd -b -h \"Tam-53-54-01\" -i \"tessmar-tamir\" -I 01:02:4B:45:53:54:01 -c "
			  "/system/bin/kest_netd eth0 -t 90 -o \"tftp_server_name, bootfile_name, "
			  "vendor_encapsulated_options, vlan_id, vlan_qos, ntp_servers\"");
	// 40 bytes cannot hold the command. The result must be -1, so a truncated command is not
	// mistaken for a usable one.
	EXPECT_EQ(netd_dhcp_command(cmd, 40, "h", "v", "m", "e", "eth0"), -1);
}

} // namespace
