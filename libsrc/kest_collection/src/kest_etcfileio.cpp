// Settings files under /data/etc: key lookup, readers with defaults, writers.

#include "kest_etcfileio.h"

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest_stringbuffer.h"
#include "kest_stringutils.h"
#include "kest_systemcall.h"

// Reads and writes small "key value" text files and converts them to and from parameter records.
// The readers find a key through kest_readValue or the generic line readers; those that fill a
// record first clear it and set its defaults, so a missing key leaves a usable value. The Ethernet
// and name server writers build the whole text in memory before a file is opened, while the others
// print straight into the freshly truncated file. Values pass through value_len on most write
// paths, which keeps each on its own line. No state is kept between calls except the position of a
// caller's FILE, which matters to the readers that do not rewind.
static_assert(sizeof(kest_EthParams) == 236, "eth.conf record size is shared with other programs");

namespace {

// fgets returns a longer line in pieces, and the key search treats each piece as a line of its
// own.
constexpr int kValueLine = 1024;	// kest_readValue: 1023 characters per line
constexpr int kShortLine = 128;		// readIpAddr / readBoolean: 127 characters

// Discards the result of fclose, so a writer that must know whether its data reached the file
// releases the pointer and calls fclose itself.
struct file_closer {
	void operator()(FILE *f) const
	{
		if (f)
			fclose(f);
	}
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// A directory opens for reading but reads nothing: it is no settings file.
unique_file open_read(const char *name)
{
	// "e" opens the file close-on-exec, so a shell started meanwhile by another thread does not
	// inherit it.
	unique_file f(name ? fopen(name, "re") : nullptr);
	struct stat st;
	if (f && (fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode)))
		f.reset();
	return f;
}

// Creates or truncates name. Secret files get 0600, also when they existed
// before with a wider mode: the credentials must not stay readable.
unique_file open_write(const char *name, bool secret)
{
	if (!name)
		return nullptr;
	// O_TRUNC drops the old contents at once, so checks that may refuse the input belong before
	// this call. The mode counts only when the file is created, which is why secret files also
	// need the fchmod below.
	const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
	if (fd < 0)
		return nullptr;
	if (secret && fchmod(fd, 0600) != 0) {
		close(fd);
		return nullptr;
	}
	// After success the FILE owns fd and closes it with itself; only after a failure is fd still
	// ours to close.
	FILE *f = fdopen(fd, "w");
	if (!f)
		close(fd);
	return unique_file(f);
}

// Length of a value up to its terminator, its field size or its first line
// break, whichever comes first: a value must never start a line of its own.
int value_len(const char *s, size_t field)
{
	// Bounded by the field size, so a field filled to its last byte without a terminator is not
	// read past its end. For "host\nvpn: yes" the result is 4, and the injected second line is not
	// written.
	size_t n = strnlen(s, field);
	for (size_t i = 0; i < n; ++i)
		if (s[i] == '\n' || s[i] == '\r')
			return static_cast<int>(i);
	return static_cast<int>(n);
}
// Takes the bound from the array type. It works only on real array fields; a plain pointer needs
// the two-argument form.
template <size_t N> int value_len(const char (&field)[N]) { return value_len(field, N); }

// Prefix match without regard to case. What follows the key is not checked, so a key should
// include its closing colon, or "proxy" would also match "proxy-port:".
bool key_matches(const char *line, const char *key) { return strncasecmp(line, key, strlen(key)) == 0; }

// strtol keeps garbage and overflow defined (atoi would not).
long to_number(const char *s) { return strtol(s, nullptr, 10); }

// Only the exact lower-case text "yes" gives true; any other value found gives false. A missing
// key leaves *out alone, so the caller's default stands.
bool read_yes_no(FILE *f, const char *key, bool *out)
{
	char v[8];
	if (kest_readValue(f, true, key, v, sizeof v) != 0)
		return false;
	*out = strcmp(v, "yes") == 0;
	return true;
}

// A missing key keeps the current value, while a value that converts to 0 selects dflt.
void read_port(FILE *f, const char *key, uint16_t *out, uint16_t dflt)
{
	char v[8];
	if (kest_readValue(f, true, key, v, sizeof v) != 0)
		return;
	// The cast keeps the low 16 bits: "65536" becomes 0 and so the default, "65537" becomes 1.
	// Text without leading digits also gives 0.
	const uint16_t port = static_cast<uint16_t>(to_number(v));
	*out = port ? port : dflt;
}

// A found value replaces the whole field, so no byte of a default is left
// behind its terminator: records then compare byte for byte exactly when
// their texts are equal.
template <size_t N> void read_text(FILE *f, const char *key, char (&field)[N])
{
	char value[N] = {};
	// Reading into a local buffer first leaves the default in field untouched when the key is
	// missing.
	if (kest_readValue(f, true, key, value, static_cast<uint16_t>(N)) == 0)
		memcpy(field, value, N);
}

int etcfileio_write_to_file(const char *fileName, const char *buffer, uint32_t len, bool secret = false)
{
	unique_file f = open_write(fileName, secret);
	if (!f)
		return -1;
	// A successful fwrite may only have filled the stdio buffer. The result of fclose below
	// reports a failed flush, which is why the file is released from its closer first.
	if (len > 0 && fwrite(buffer, 1, len, f.get()) != len)
		return -1;
	return fclose(f.release()) == 0 ? 0 : -1;
}

// Repoints the link that selects the active resolver file: the configured one for true, the DHCP
// one for false. The command is joined from string literals at compile time, so no setting read
// from a file enters the shell; its result is not checked.
void kest_setResolvSwitch(bool linkToResolvConfFile)
{
	kest_system(linkToResolvConfFile ? "ln -sf " KEST_RESOLV_CONF_FILE " " KEST_RESOLV_SWITCH_LINK
					 : "ln -sf " KEST_RESOLV_DHCP_FILE " " KEST_RESOLV_SWITCH_LINK);
}

const char *yes_no(bool b) { return b ? "yes" : "no"; }

// Hands a finished string buffer to the caller as a plain malloc'ed text.
int hand_over(kest_StringBuffer *sb, bool ok, char **out, uint32_t *p_len)
{
	// Takes over sb in either case: it is freed after a failed append, otherwise its text goes to
	// the caller, who releases it with free(). On failure *out is not set.
	if (!ok) {
		kest_freeStringBuffer(sb);
		return -1;
	}
	*p_len = kest_getStringBufferLength(sb);
	char *text = kestStringBuffer_ExtractString(sb);
	if (!text) {
		// Nothing was appended: still a valid, empty file text.
		text = static_cast<char *>(calloc(1, 1));
		if (!text)
			return -1;
	}
	*out = text;
	return 0;
}

} // namespace

// Finds the first line starting with key, from the top or, without doRewind, from the current
// position, and leaves the file behind that line. Returns -1 and leaves value untouched if there
// is none; callers rely on this for their defaults.
extern "C" int kest_readValue(FILE *file, bool doRewind, const char *key, char *value, uint16_t valueSize)
{
	if (!file || !key || !value)
		return -1;
	if (doRewind)
		rewind(file);
	char line[kValueLine];
	const size_t keylen = strlen(key);
	while (fgets(line, sizeof line, file)) {
		// The key must stand at the line start, so "gateway:" does not pick up an "ipv6-gateway:"
		// line.
		if (strncasecmp(line, key, keylen) != 0)
			continue;
		char *rest = line + keylen;
		kest_trimString(rest);
		// With valueSize 0 nothing is stored and the call merely tells whether the key exists.
		if (valueSize > 0)
			kest_strncpy(value, rest, valueSize);
		return 0;
	}
	return -1;
}

// ---- network settings -----------------------------------------------------

extern "C" int kest_readEthParams(const char *fileName, kest_EthParams *params)
{
	if (!params)
		return -1;
	// Clearing the whole record and setting the defaults comes before the open, so a caller that
	// gets -1 for an unreadable file still holds a complete default configuration. Clearing also
	// gives unused bytes a fixed value for bytewise comparison.
	memset(params, 0, sizeof *params);
	params->dhcp = true;
	kest_strncpy(params->ownIP, "192.168.0.240", sizeof params->ownIP);
	kest_strncpy(params->netmask, "255.255.255.0", sizeof params->netmask);
	kest_strncpy(params->gateway, "0.0.0.0", sizeof params->gateway);
	params->httpPort = 80;
	params->httpsPort = 443;

	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	FILE *fp = f.get();
	// Every read rewinds, so the order of keys in the file is free and the first of several equal
	// keys wins.
	read_yes_no(fp, "dhcp-client:", &params->dhcp);
	read_text(fp, "ip-address:", params->ownIP);
	read_text(fp, "net-mask:", params->netmask);
	read_text(fp, "gateway:", params->gateway);
	read_text(fp, "ipv6-address:", params->ipv6Addr);
	read_text(fp, "ipv6-gateway:", params->ipv6Gateway);
	read_port(fp, "http-port:", &params->httpPort, 80);
	read_port(fp, "https-port:", &params->httpsPort, 443);
	read_text(fp, "apipa-address:", params->apipaIP);
	read_text(fp, "vlan-int:", params->vlan_int);
	read_text(fp, "vlan-ext:", params->vlan_ext);
	read_yes_no(fp, "vpn:", &params->useVPN);
	read_yes_no(fp, "force-https:", &params->forceHttps);
	read_yes_no(fp, "force-resolv.conf:", &params->forceResolvConf);
	return 0;
}

// Builds the file text in memory and hands it over as malloc'ed text with its length. It also
// changes *params: a port of 0 is replaced by its default, so record and text agree afterwards.
extern "C" int kest_buildEthParamsBuffer(kest_EthParams *params, char **buff_in, uint32_t *p_len)
{
	if (!params || !buff_in || !p_len)
		return -1;
	if (params->httpPort == 0)
		params->httpPort = 80;
	if (params->httpsPort == 0)
		params->httpsPort = 443;

	kest_StringBuffer sb;
	kest_initStringBuffer(&sb);
	const kest_EthParams &p = *params;
	// Latches the first failed append; later lines are then skipped and hand_over discards the
	// partial text.
	bool ok = true;
	auto text = [&](const char *key, const char *v, int n) {
		ok = ok && kest_printToStringBuffer(&sb, "%s %.*s\n", key, n, v) >= 0;
	};
	auto num = [&](const char *key, int v) { ok = ok && kest_printToStringBuffer(&sb, "%s %i\n", key, v) >= 0; };

	text("dhcp-client:", yes_no(p.dhcp), 3);
	text("ip-address:", p.ownIP, value_len(p.ownIP));
	text("net-mask:", p.netmask, value_len(p.netmask));
	text("gateway:", p.gateway, value_len(p.gateway));
	// Optional values are left out when empty and read back as empty. An IPv6 gateway is written
	// only together with an IPv6 address, so one without the other does not survive a write and
	// read.
	if (value_len(p.ipv6Addr) > 0) {
		text("ipv6-address:", p.ipv6Addr, value_len(p.ipv6Addr));
		if (value_len(p.ipv6Gateway) > 0)
			text("ipv6-gateway:", p.ipv6Gateway, value_len(p.ipv6Gateway));
	}
	num("http-port:", p.httpPort);
	num("https-port:", p.httpsPort);
	if (value_len(p.apipaIP) > 0)
		text("apipa-address:", p.apipaIP, value_len(p.apipaIP));
	if (value_len(p.vlan_int) > 0)
		text("vlan-int:", p.vlan_int, value_len(p.vlan_int));
	if (value_len(p.vlan_ext) > 0)
		text("vlan-ext:", p.vlan_ext, value_len(p.vlan_ext));
	text("vpn:", yes_no(p.useVPN), 3);
	text("force-https:", yes_no(p.forceHttps), 3);
	if (p.forceResolvConf)
		text("force-resolv.conf:", "yes", 3);
	return hand_over(&sb, ok, buff_in, p_len);
}

// Writes buff_in as it stands if given, otherwise the text built from params. With both, params
// only decides the resolver link; with buff_in alone the link is not touched.
extern "C" int kest_writeEthParams(kest_EthParams *params, const char *fileName, const char *buff_in, uint32_t len)
{
	if (!fileName || (!params && !buff_in))
		return -1;
	if (buff_in) {
		if (etcfileio_write_to_file(fileName, buff_in, len) != 0)
			return -1;
	} else {
		char *text = nullptr;
		uint32_t n = 0;
		// Building before opening means that a failed build leaves the existing file as it was.
		const int rc = kest_buildEthParamsBuffer(params, &text, &n);
		if (rc != 0)
			return rc;
		const int wr = etcfileio_write_to_file(fileName, text, n);
		free(text);
		if (wr != 0)
			return -1;
	}
	// Done only after the file was written. The DHCP resolver file is chosen only when DHCP is on
	// and the override is off; a fixed address has no DHCP server to supply name servers.
	if (params)
		kest_setResolvSwitch(params->forceResolvConf || !params->dhcp);
	return 0;
}

// ---- name servers -----------------------------------------------------------

extern "C" int kest_readResolvParams(const char *fileName, kest_ResolvParams *params)
{
	if (!params)
		return -1;
	memset(params, 0, sizeof *params);
	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	// Both servers use the same key, so the second search must continue behind the first hit;
	// rewinding would return the first server twice. With fewer entries the remaining fields stay
	// empty and the result is still 0.
	if (kest_readValue(f.get(), true, "nameserver", params->dns1IP, sizeof params->dns1IP) == 0)
		kest_readValue(f.get(), false, "nameserver", params->dns2IP, sizeof params->dns2IP);
	return 0;
}

extern "C" int kest_buildResolvParamsBuffer(const kest_ResolvParams *params, char **buff_in, uint32_t *p_len)
{
	if (!params || !buff_in || !p_len)
		return -1;
	kest_StringBuffer sb;
	kest_initStringBuffer(&sb);
	bool ok = true;
	for (const char *dns : {params->dns1IP, params->dns2IP}) {
		// The list holds plain pointers, so the size of dns1IP bounds both fields; they must keep
		// the same size.
		const int n = value_len(dns, sizeof params->dns1IP);
		// An empty server is written as an all-zero address, which keeps the second server in
		// second place. It reads back as that text, not as an empty field.
		ok = ok && (n > 0 ? kest_printToStringBuffer(&sb, "nameserver %.*s\n", n, dns)
				  : kest_printToStringBuffer(&sb, "nameserver 0.0.0.0\n")) >= 0;
	}
	return hand_over(&sb, ok, buff_in, p_len);
}

extern "C" int kest_writeResolvParams(const kest_ResolvParams *params, const char *fileName, const char *buff_in,
				      uint32_t len)
{
	if (!fileName || (!params && !buff_in))
		return -1;
	if (buff_in)
		return etcfileio_write_to_file(fileName, buff_in, len);
	char *text = nullptr;
	uint32_t n = 0;
	const int rc = kest_buildResolvParamsBuffer(params, &text, &n);
	if (rc != 0)
		return rc;
	const int wr = etcfileio_write_to_file(fileName, text, n);
	free(text);
	return wr;
}

// ---- second network address -------------------------------------------------

extern "C" int kest_readSvipParams(const char *fileName, kest_SvipParams *params)
{
	if (!params)
		return -1;
	memset(params, 0, sizeof *params);
	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	// Both keys are required, unlike in the other readers. If only the mask is missing, the result
	// is -1 although svipAddr is already filled.
	int rc = kest_readValue(f.get(), true, "net-address:", params->svipAddr, sizeof params->svipAddr);
	if (rc == 0)
		rc = kest_readValue(f.get(), true, "net-mask:", params->svipMask, sizeof params->svipMask);
	return rc;
}

// Returns -1 for null params or a failed open, -2 for a failed print and -3 when closing, and thus
// flushing, fails.
extern "C" int kest_writeSvipParams(const char *fileName, const kest_SvipParams *params)
{
	if (!params)
		return -1;
	unique_file f = open_write(fileName, false);
	if (!f)
		return -1;
	if (fprintf(f.get(), "%s %.*s\n", "net-address:", value_len(params->svipAddr), params->svipAddr) < 0 ||
	    fprintf(f.get(), "%s %.*s\n", "net-mask:", value_len(params->svipMask), params->svipMask) < 0)
		return -2;
	return fclose(f.release()) == 0 ? 0 : -3;
}

// ---- proxy --------------------------------------------------------------------

extern "C" int kest_readProxyParams(const char *fileName, kest_ProxyParams *params)
{
	if (!params)
		return -1;
	memset(params, 0, sizeof *params);
	params->proxyPort = 3128;
	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	char v[16];
	if (kest_readValue(f.get(), true, "use-proxy:", v, sizeof v) == 0)
		params->useProxy = to_number(v) == 1;
	read_text(f.get(), "ip-address:", params->proxyUrl);
	// The number is taken over without a check for 0, unlike in read_port; 3128 applies only when
	// the key is missing.
	if (kest_readValue(f.get(), true, "proxy-port:", v, sizeof v) == 0)
		params->proxyPort = static_cast<uint16_t>(to_number(v));
	return 0;
}

extern "C" int kest_writeProxyParams(const kest_ProxyParams *params, const char *fileName)
{
	if (!params)
		return -1;
	unique_file f = open_write(fileName, false);
	if (!f)
		return -1;
	// Room for the key and a full 255-character URL: a cut line would lose
	// its newline and glue the next key onto the URL.
	char line[256 + 32];
	snprintf(line, sizeof line, "%s %i\n", "use-proxy:", params->useProxy ? 1 : 0);
	fputs(line, f.get());
	// The longest line needs 12 characters for key and blank, 255 for the URL, a newline and the
	// terminator: 269 of 288 bytes.
	snprintf(line, sizeof line, "%s %.*s\n", "ip-address:", value_len(params->proxyUrl), params->proxyUrl);
	fputs(line, f.get());
	snprintf(line, sizeof line, "%s %i\n", "proxy-port:", params->proxyPort);
	fputs(line, f.get());
	return fclose(f.release()) == 0 ? 0 : -1;
}

extern "C" int kest_readProxyAuthParams(const char *fileName, kest_ProxyAuthParams *params)
{
	if (!params)
		return -1;
	memset(params, 0, sizeof *params);
	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	char v[16];
	if (kest_readValue(f.get(), true, "authorization:", v, sizeof v) == 0)
		params->useProxyAuth = to_number(v) == 1;
	// The "basicname64:" line is not read back; it is derived from user and password at each
	// write.
	read_text(f.get(), "username:", params->user);
	read_text(f.get(), "password:", params->passwd);
	return 0;
}

namespace {
// "user:passwd" as sent in a proxy's basic authorisation.
void basic_credentials(const kest_ProxyAuthParams *p, char (&out)[256])
{
	// The precisions stop at the field ends even without terminators, and snprintf cuts the result
	// to 255 characters. User "ab" with password "cd" gives "ab:cd".
	snprintf(out, sizeof out, "%.*s:%.*s", static_cast<int>(strnlen(p->user, sizeof p->user)), p->user,
		 static_cast<int>(strnlen(p->passwd, sizeof p->passwd)), p->passwd);
}
} // namespace

extern "C" int kest_writeProxyAuthParams(const kest_ProxyAuthParams *params, const char *fileName)
{
	if (!params)
		return -1;
	unique_file f = open_write(fileName, true);
	if (!f)
		return -1;
	fprintf(f.get(), "%s %i\n", "authorization:", params->useProxyAuth ? 1 : 0);
	fprintf(f.get(), "%s %.*s\n", "username:", value_len(params->user), params->user);
	fprintf(f.get(), "%s %.*s\n", "password:", value_len(params->passwd), params->passwd);
	char cred[256];
	basic_credentials(params, cred);
	// At most 255 credential bytes arrive here, which Base64 turns into 340 characters.
	char b64[1024];
	if (kest_base64Encode(cred, strlen(cred), b64, sizeof b64, false) < 0)
		b64[0] = '\0';
	fprintf(f.get(), "%s %s\n", "basicname64:", b64);
	// Unlike a memset just before the end of the scope, explicit_bzero is not optimised away, so
	// the credentials do not linger on the stack.
	explicit_bzero(cred, sizeof cred);
	explicit_bzero(b64, sizeof b64);
	return fclose(f.release()) == 0 ? 0 : -1;
}

// Returns buffer in every case, so failure shows only in its contents: empty if encoding fails,
// unchanged if params is null or bufferSize is 0.
extern "C" char *kest_getProxyAuthBase64Basicname(const kest_ProxyAuthParams *params, char *buffer, uint16_t bufferSize)
{
	if (!params || !buffer)
		return buffer;
	if (bufferSize == 0)
		return buffer;
	buffer[0] = '\0';
	char cred[256];
	basic_credentials(params, cred);
	if (kest_base64Encode(cred, strlen(cred), buffer, bufferSize, false) < 0)
		buffer[0] = '\0';
	explicit_bzero(cred, sizeof cred);
	return buffer;
}

// ---- remote logging -----------------------------------------------------------

extern "C" int read_File_LoggingServerParams(FILE *f, remote_logging_t *rl)
{
	if (!f || !rl)
		return -1;
	memset(rl, 0, sizeof *rl);
	char v[32];
	if (kest_readValue(f, true, "remote-logging:", v, sizeof v) == 0)
		rl->active = to_number(v) != 0;
	if (kest_readValue(f, true, "remote-server-logging:", v, sizeof v) == 0)
		rl->srv_active = to_number(v) != 0;
	rl->srv_port = 514;
	if (kest_readValue(f, true, "remote-server-port:", v, sizeof v) == 0)
		rl->srv_port = static_cast<uint16_t>(to_number(v));
	if (kest_readValue(f, true, "remote-server-ip-address:", rl->srv_addr, sizeof rl->srv_addr) != 0)
		kest_strncpy(rl->srv_addr, "0.0.0.0", sizeof rl->srv_addr);
	if (kest_readValue(f, true, "notify:", v, sizeof v) == 0)
		rl->notify = to_number(v) != 0;
	for (int i = 0; i < KESTDB_NOTIFY_LEVEL_COUNT; ++i) {
		char key[256];
		// The hyphen after the number keeps level 1 from matching a line of level 10, just as the
		// colon in "notify:" keeps it from matching these keys.
		snprintf(key, sizeof key, "notify-level-%d-active:", i);
		if (kest_readValue(f, true, key, v, sizeof v) == 0)
			rl->notifyLevels[i].notifyActive = static_cast<uint8_t>(to_number(v));
		snprintf(key, sizeof key, "notify-level-%d-delay:", i);
		// The cast wraps above 65535: a delay of 65537 is stored as 1.
		if (kest_readValue(f, true, key, v, sizeof v) == 0)
			rl->notifyLevels[i].notifyDelay = static_cast<uint16_t>(to_number(v));
	}
	return 0;
}

extern "C" int kest_read_LoggingServerParams(const char *fileName, remote_logging_t *rl)
{
	if (!rl)
		return -1;
	// Matters when the open fails: the caller then gets an all-zero record, without the port and
	// address defaults set by read_File_LoggingServerParams.
	memset(rl, 0, sizeof *rl);
	unique_file f = open_read(fileName);
	if (!f)
		return -1;
	return read_File_LoggingServerParams(f.get(), rl);
}

extern "C" int kest_write_LoggingServerParams(const char *fileName, const remote_logging_t *rl)
{
	if (!rl)
		return -1;
	unique_file f = open_write(fileName, false);
	if (!f)
		return -1;
	FILE *fp = f.get();
	fprintf(fp, "remote-logging: %d\n", rl->active ? 1 : 0);
	fprintf(fp, "remote-server-logging: %d\n", rl->srv_active ? 1 : 0);
	fprintf(fp, "remote-server-ip-address: %.*s\n", value_len(rl->srv_addr), rl->srv_addr);
	fprintf(fp, "remote-server-port: %d\n", rl->srv_port);
	fprintf(fp, "notify: %d\n", rl->notify ? 1 : 0);
	for (int i = 0; i < KESTDB_NOTIFY_LEVEL_COUNT; ++i) {
		fprintf(fp, "notify-level-%d-active: %d\n", i, rl->notifyLevels[i].notifyActive);
		fprintf(fp, "notify-level-%d-delay: %d\n", i, rl->notifyLevels[i].notifyDelay);
	}
	return fclose(f.release());
}

// Tells whether the syslogd file differs from oLSP in its four remote logging settings and loads
// it into nLSP. Notify settings are loaded too but do not affect the result. If the file cannot be
// opened, the result is false and nLSP stays unchanged.
extern "C" bool kest_check4syslogd_LoggingServerParams(const remote_logging_t *oLSP, remote_logging_t *nLSP)
{
	if (!oLSP || !nLSP)
		return false;
	// The writer that announced the change may still be closing the file.
	usleep(1000);
	unique_file f = open_read(KEST_SYSLOGD_CONF_FILE);
	if (!f)
		return false;
	FILE *fp = f.get();
	char v[32];
	bool changed = false;
	if (kest_readValue(fp, true, "remote-logging:", v, sizeof v) == 0)
		changed = (to_number(v) != 0) != oLSP->active;
	// From here on a missing key counts as a change, whereas a missing "remote-logging:" line
	// alone does not. The || ensures that v is converted only after a successful read.
	if (!changed)
		changed = kest_readValue(fp, true, "remote-server-logging:", v, sizeof v) != 0 ||
			  (to_number(v) != 0) != oLSP->srv_active;
	if (!changed)
		changed = kest_readValue(fp, true, "remote-server-port:", v, sizeof v) != 0 ||
			  static_cast<uint16_t>(to_number(v)) != oLSP->srv_port;
	if (!changed) {
		char addr[sizeof oLSP->srv_addr] = {};
		// Compares the whole field, so oLSP->srv_addr must be zero behind its terminator, as it is
		// in a record cleared before it was read.
		changed = kest_readValue(fp, true, "remote-server-ip-address:", addr, sizeof addr) != 0 ||
			  memcmp(addr, oLSP->srv_addr, sizeof addr) != 0;
	}
	// Runs whether or not a change was found; the reads above may have left the file at its end,
	// but each read in there rewinds.
	read_File_LoggingServerParams(fp, nLSP);
	return changed;
}

// ---- FTP password file ----------------------------------------------------------

extern "C" int kest_writeFTPPasswd(const char *fileName, const char *userName, const char *passWord,
				   kestlog_category_t category)
{
	// A ':' or a line break in either field would add fields or whole
	// entries (another user, another home or shell) to the file.
	auto field_ok = [](const char *s) { return s && !strpbrk(s, ":\r\n"); };
	char entry[512];
	// snprintf returns the length it wanted to write, so 512 or more means a cut entry, which is
	// refused. The null checks come first in the || chain, and everything is settled before
	// open_write truncates the existing file.
	if (!fileName || !field_ok(userName) || !field_ok(passWord) ||
	    snprintf(entry, sizeof entry, "%s:%s:1:1::/data/ftp:/bin/false\n", userName, passWord) >=
		    static_cast<int>(sizeof entry)) {
		KESTLOG_GUARDED(category, KESTLOG_LEVEL_ERROR, 0, "%s:%d:Ungueltige(r) Parameter", __func__, __LINE__);
		return -1;
	}
	unique_file f = open_write(fileName, true);
	if (!f) {
		explicit_bzero(entry, sizeof entry);
		KESTLOG_GUARDED(category, KESTLOG_LEVEL_ERROR, 0, "%s:%d:Kann Datei %s nicht oeffnen", __func__, __LINE__,
				fileName);
		return -1;
	}
	fputs(entry, f.get());
	explicit_bzero(entry, sizeof entry);
	const int rc = fclose(f.release());
	// The password field is left empty in this message so that the password does not reach the
	// log.
	KESTLOG_GUARDED(category, KESTLOG_LEVEL_INFO, 0, "%s:%d: %s -> %s::1:1::/data/ftp:/bin/false", __func__, __LINE__,
			fileName, userName);
	return rc == 0 ? 0 : -1;
}

// ---- generic line readers and writers ---------------------------------------------

extern "C" bool readIpAddr(FILE *ptr, mem_buf_t *dst, const char *parseString, int position)
{
	if (!ptr || !parseString || !dst || !dst->p || dst->len == 0)
		return false;
	rewind(ptr);
	char line[kShortLine];
	int count = 0;
	while (fgets(line, sizeof line, ptr)) {
		if (!key_matches(line, parseString))
			continue;
		// With position 1 the first match compares 0 and is skipped, the second compares 1 and is
		// taken. The count rises only on matching lines.
		if (count++ != position)
			continue;
		char *rest = line + strlen(parseString);
		kest_trimString(rest);
		kest_strncpy(dst->str, rest, dst->len > INT_MAX ? INT_MAX : static_cast<int>(dst->len));
		return true;
	}
	return false;
}

extern "C" bool readString(FILE *ptr, mem_buf_t *dst, const char *parseString)
{
	return readIpAddr(ptr, dst, parseString, 0);
}

// Does not rewind: the search starts at the current position, so several values must be read in
// file order unless the caller rewinds. *value is unchanged when the key is not found.
extern "C" bool readBoolean(FILE *ptr, bool *value, const char *parseString)
{
	if (!ptr || !value || !parseString)
		return false;
	char line[kShortLine];
	while (fgets(line, sizeof line, ptr)) {
		// A '1' anywhere behind the key means true, so "10" is true while "yes" is false.
		if (!key_matches(line, parseString))
			continue;
		*value = strchr(line + strlen(parseString), '1') != nullptr;
		return true;
	}
	return false;
}

// Writes at the current position in the form readBoolean understands. parseString goes out as
// given and must bring its own colon.
extern "C" bool writeBoolean(FILE *ptr, bool value, const char *parseString)
{
	if (!ptr || !parseString)
		return false;
	return fprintf(ptr, "%s %d\n", parseString, value ? 1 : 0) > 0;
}

extern "C" bool writeString(FILE *ptr, const char *value, const char *parseString)
{
	if (!ptr || !value || !parseString)
		return false;
	// Cuts value at its first line break. True means only that stdio accepted the line; write
	// errors may still surface when the caller closes the file.
	return fprintf(ptr, "%s %.*s\n", parseString, value_len(value, strlen(value)), value) > 0;
}
