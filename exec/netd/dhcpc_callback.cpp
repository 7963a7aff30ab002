// The DHCP client's hook: lease data into files the daemon watches.
#include "dhcpc_callback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kest_etcfileio.h"
#include "kest_stringutils.h"
#include "kestlog.h"

extern char **environ;

#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)
#define NETD_DEBUG(...) NETD_LOG(KESTLOG_LEVEL_DEBUG, __VA_ARGS__)

namespace {

constexpr const char *kOptionsFile = "/tmp/dhcp_options";
constexpr const char *kEthConf = "/data/etc/eth.conf";
constexpr const char *kResolvDhcp = "/data/etc/resolv.dhcp";
constexpr const char *kResolvSwitch = "/data/etc/resolv.switch";
// Longest value the hook passes on into a file line.
constexpr size_t kMaxValue = 255;

const char *env_or_null(const char *name) { return getenv(name); }

// Text that may go into one line of a file read by others: no line breaks,
// no control bytes, bounded length.
bool is_line_safe(const char *s)
{
	if (s == nullptr)
		return false;
	size_t n = 0;
	for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p, ++n)
		if (*p < 0x20 || *p == 0x7F || n >= kMaxValue)
			return false;
	return true;
}

bool same(const char *a, const char *b)
{
	if (a == nullptr || b == nullptr)
		return a == b;
	return strcmp(a, b) == 0;
}

void set_suboption(void *, int code, const uint8_t *value, int length)
{
	const char *var = nullptr;
	switch (code) {
	case 66: var = "new_tftp_server_name"; break;
	case 67: var = "new_bootfile_name"; break;
	case 132: var = "new_vlan_id"; break;
	case 133: var = "new_vlan_qos"; break;
	default: break;
	}
	std::string v(reinterpret_cast<const char *>(value), static_cast<size_t>(length));
	if (var != nullptr)
		setenv(var, v.c_str(), 1);
	for (char &c : v) {
		const auto u = static_cast<unsigned char>(c);
		if (u < 0x20 || u > 0x7F)
			c = '.';
	}
	NETD_DEBUG("kest_netd: %s: option %d, len=%d, value=%.*s", "decode_option_43", code, length, length,
		   v.c_str());
}

// /tmp is world-writable: refuse a planted symbolic link, FIFO or a file of
// another owner (or with other names) at the options path. The common case,
// our own file from the previous lease, is truncated in place so that the
// daemon's watch on it reports the close; anything else is removed and the
// file created anew, which the watch on /tmp reports as a creation.
FILE *open_options_file(void)
{
	const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	int fd = open(kOptionsFile, flags | O_CREAT, 0644);
	if (fd >= 0) {
		struct stat st{};
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
			close(fd);
			fd = -1;
			errno = EPERM;
		}
	}
	if (fd < 0) {
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: %s is not our file (%s), replacing it", kOptionsFile,
			 strerror(errno));
		if (unlink(kOptionsFile) != 0 && errno != ENOENT)
			return nullptr;
		fd = open(kOptionsFile, flags | O_CREAT | O_EXCL, 0644);
		if (fd < 0)
			return nullptr;
	}
	if (ftruncate(fd, 0) != 0 || fchmod(fd, 0644) != 0) {
		close(fd);
		return nullptr;
	}
	FILE *f = fdopen(fd, "w");
	if (f == nullptr)
		close(fd);
	return f;
}

// The hook runs with file-creation mask 0, so the mode is given here: a
// world-writable resolver file would let any local program redirect the
// phone's name resolution. A file left writable by an earlier run is
// corrected too.
FILE *open_resolv_dhcp(void)
{
	const int fd = open(kResolvDhcp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return nullptr;
	if (fchmod(fd, 0644) != 0) {
		close(fd);
		return nullptr;
	}
	FILE *f = fdopen(fd, "w");
	if (f == nullptr)
		close(fd);
	return f;
}

void setup_provisioning_params(void)
{
	if (const char *o43 = env_or_null("new_vendor_encapsulated_options"))
		decode_option_43(o43);
	const char *tftp = env_or_null("new_tftp_server_name");
	const char *boot = env_or_null("new_bootfile_name");
	if (boot == nullptr)
		boot = env_or_null("new_filename");
	const char *ntp = env_or_null("new_ntp_servers");
	NETD_DEBUG("kest_netd: tftp=%s bootfile=%s ntp_address=%s", tftp != nullptr ? tftp : "(null)",
		   boot != nullptr ? boot : "(null)", ntp != nullptr ? ntp : "(null)");

	FILE *f = open_options_file();
	if (f == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error opening file %s: %s", kOptionsFile, strerror(errno));
		return;
	}
	if (tftp != nullptr)
		write_buffer(tftp, 66, f);
	if (boot != nullptr)
		write_buffer(boot, 67, f);
	if (ntp != nullptr)
		write_buffer(ntp, 42, f);
	fflush(f);
	fclose(f);
}

void update_vlan_params(int vlan_id, int vlan_qos)
{
	kest_EthParams rec{};
	if (kest_readEthParams(kEthConf, &rec) != 0) {
		const int e = errno;
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: unable to read config file, %d: %s", e, strerror(e));
		return;
	}
	char vlan_int[sizeof rec.vlan_int];
	snprintf(vlan_int, sizeof vlan_int, "%d %d %d", (vlan_id != 0 || vlan_qos != 0) ? 1 : 0, vlan_id, vlan_qos);
	// Every write of the settings makes the daemon set the interface up
	// again, which under DHCP restarts the client, whose next lease runs this
	// hook again: rewriting an unchanged VLAN would never settle.
	if (strcmp(vlan_int, rec.vlan_int) == 0) {
		NETD_DEBUG("kest_netd: vlan setting %s unchanged", vlan_int);
		return;
	}
	memcpy(rec.vlan_int, vlan_int, sizeof vlan_int);
	if (kest_writeEthParams(&rec, kEthConf, nullptr, 0) != 0) {
		const int e = errno;
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: unable to read config file, %d: %s", e, strerror(e));
	}
}

void setup_vlan_params(void)
{
	const char *id_text = env_or_null("new_vlan_id");
	const char *qos_text = env_or_null("new_vlan_qos");
	NETD_DEBUG("kest_netd: vlan_id=%s vlan_qos=%s", id_text != nullptr ? id_text : "(null)",
		   qos_text != nullptr ? qos_text : "(null)");
	int id = 0;
	int qos = 0;
	bool have_id = false;
	bool have_qos = false;
	if (id_text != nullptr) {
		have_id = dhcpc_parse_ranged(id_text, 0, 4094, &id) == 0;
		if (!have_id)
			NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: invalid vlan id %s\n", id_text);
	}
	if (qos_text != nullptr) {
		have_qos = dhcpc_parse_ranged(qos_text, 0, 7, &qos) == 0;
		if (!have_qos)
			NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: invalid vlan prio %s\n", qos_text);
	}
	if (have_id && have_qos)
		update_vlan_params(id, qos);
}

void point_resolver_at_dhcp(void)
{
	NETD_DEBUG("kest_netd: symlink %s -> %s", kResolvSwitch, kResolvDhcp);
	unlink(kResolvSwitch);
	if (symlink(kResolvDhcp, kResolvSwitch) != 0)
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: error creating symlink %s -> %s", kResolvSwitch, kResolvDhcp);
}

bool is_ip_address(const char *s)
{
	unsigned char buf[sizeof(in6_addr)];
	return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

void setup_dns(void)
{
	const char *servers = env_or_null("new_domain_name_servers");
	if (servers != nullptr) {
		const char *domain = env_or_null("new_domain_name");
		const bool servers_same = same(env_or_null("old_domain_name_servers"), servers);
		const bool domain_same = same(domain, env_or_null("old_domain_name"));
		if (servers_same && domain_same)
			exit(0);

		FILE *f = open_resolv_dhcp();
		if (f == nullptr) {
			NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Error opening file %s: %s", kResolvDhcp, strerror(errno));
			exit(0);
		}
		if (domain != nullptr) {
			if (is_line_safe(domain)) {
				NETD_DEBUG("kest_netd: %s %s", "domain", domain);
				fprintf(f, "%s %s\n", "domain", domain);
			} else {
				NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: refusing domain name from DHCP");
			}
		}
		std::string list(servers);
		char *save = nullptr;
		for (char *tok = strtok_r(list.data(), " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
			kest_trimString(tok);
			if (tok[0] == '\0')
				continue;
			if (!is_ip_address(tok)) {
				NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: refusing name server from DHCP");
				continue;
			}
			NETD_DEBUG("kest_netd: %s %s", "nameserver", tok);
			fprintf(f, "%s %s\n", "nameserver", tok);
		}
		fclose(f);
	}
	point_resolver_at_dhcp();
}

}  // namespace

size_t dhcpc_unescape_option43(const char *text, uint8_t *out, size_t outsize)
{
	size_t n = 0;
	const size_t len = strlen(text);
	for (size_t i = 0; i < len && n < outsize;) {
		if (text[i] != '\\') {
			out[n++] = static_cast<uint8_t>(text[i++]);
			continue;
		}
		if (i + 1 < len && strchr("\\\"$&'`|", text[i + 1]) != nullptr) {
			out[n++] = static_cast<uint8_t>(text[i + 1]);
			i += 2;
			continue;
		}
		// Octal escape of exactly three digits, not validated: a text cut
		// short ends the decoding (the escape is incomplete).
		if (i + 3 >= len)
			break;
		out[n++] = static_cast<uint8_t>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
		i += 4;
	}
	return n;
}

void dhcpc_read_suboptions(const uint8_t *data, size_t len, dhcpc_suboption_cb cb, void *ctx)
{
	enum class St { code, length, value } st = St::code;
	int code = 0;
	int length = 0;
	uint8_t value[256];
	int have = 0;
	for (size_t i = 0; i < len; ++i) {
		const uint8_t b = data[i];
		switch (st) {
		case St::code:
			code = b;
			if (code != 0)
				st = St::length;
			break;
		case St::length:
			length = b;
			have = 0;
			if (length != 0)
				st = St::value;
			break;
		case St::value:
			value[have++] = b;
			if (have == length) {
				cb(ctx, code, value, length);
				st = St::code;
			}
			break;
		}
	}
	if (st == St::value) {
		memset(value + have, 0, static_cast<size_t>(length - have));
		cb(ctx, code, value, length);
	}
}

void decode_option_43(const char *option43_val)
{
	// Every byte of the escaped text decodes to at most one byte.
	std::string copy(option43_val);
	std::string bytes(copy.size(), '\0');
	auto *out = reinterpret_cast<uint8_t *>(bytes.data());
	const size_t n = dhcpc_unescape_option43(copy.c_str(), out, bytes.size());
	dhcpc_read_suboptions(out, n, set_suboption, nullptr);
}

void write_buffer(const char *src_string, int dhcp_option_nr, FILE *file)
{
	std::string v(src_string);
	kest_trimString(v.data());
	v.resize(strlen(v.c_str()));
	// A line break in a value would add lines of its own (another "42:"
	// NTP server list, say) for whoever reads the file.
	if (!is_line_safe(v.c_str())) {
		NETD_LOG(KESTLOG_LEVEL_WARNING, "kest_netd: refusing DHCP option %d: control bytes or too long",
			 dhcp_option_nr);
		return;
	}
	fprintf(file, "%d:%s\n", dhcp_option_nr, v.c_str());
}

int dhcpc_parse_ranged(const char *text, long lo, long hi, int *value)
{
	std::string t(text);
	kest_trimString(t.data());
	const char *s = t.c_str();
	if (*s == '\0')
		return -1;
	errno = 0;
	char *end = nullptr;
	const long v = strtol(s, &end, 10);
	if (errno != 0 || *end != '\0' || v < lo || v > hi)
		return -1;
	*value = static_cast<int>(v);
	return 0;
}

void check_udhcpc_args(int argc, char **argv)
{
	for (int i = 0; i < argc; ++i)
		NETD_DEBUG("kest_netd: arg: %s", argv[i]);
	for (char **e = environ; e != nullptr && *e != nullptr; ++e)
		NETD_DEBUG("kest_netd: env: %s", *e);

	const char *iface_env = getenv("interface");
	if (iface_env == nullptr)
		return;
	std::string iface(iface_env);
	kest_trimString(iface.data());
	const char *reason = getenv("reason");
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: DHCP client now %s for %s", reason != nullptr ? reason : "(null)",
		 iface.c_str());
	if (reason == nullptr ||
	    (strcmp(reason, "BOUND") != 0 && strcmp(reason, "RENEW") != 0 && strcmp(reason, "REBIND") != 0 &&
	     strcmp(reason, "IPV4LL") != 0))
		exit(0);
	umask(0);
	setup_provisioning_params();
	setup_vlan_params();
	setup_dns();
	exit(0);
}
