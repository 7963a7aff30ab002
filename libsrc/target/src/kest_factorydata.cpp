// Factory data under /arche.

#include "kest_factorydata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/ether.h>
#include <pthread.h>
#include <unistd.h>

#include "kest_stringutils.h"
#include "kestlog.h"

// Turns small text files into C return values. Brand name, serial number and MAC text go through
// read_from_file, which fills a buffer only when its first byte is zero, so callers clear theirs
// first; brand id and hours counter use plain open and read. The two brand values are cached in
// globals, each written under its own pthread_once, while the other results go straight to the
// caller's memory and share no state.
#define PLOG(level, ...) KESTLOG_GUARDED(LCE_PBXTYPE, (level), 0, __VA_ARGS__)

namespace {

constexpr char kBrandFile[] = "/arche/brandname";
constexpr char kSerialFile[] = "/arche/sernum";
constexpr char kMacFile[] = "/arche/macaddr";
constexpr char kHoursFile[] = "/arche/bsz.dat";
constexpr char kDefaultBrand[] = "Tessmar";
constexpr char kDefaultSerial[] = "1234567890";
// Passed as a buffer length, so it counts the terminator: read_from_file reads one byte less.
constexpr size_t kSerialMax = 33;	// 32 characters and the terminator

// strerror_r comes in two flavours (GNU: returns the text; XSI: fills buf).
[[maybe_unused]] const char *error_text(int rc, const char *buf) { return rc == 0 && buf[0] ? buf : nullptr; }
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text && text[0] ? text : nullptr; }

// Fills an empty (zeroed) buffer from filename, trimmed. A buffer that
// already holds text, or a missing file, is left alone.
void read_from_file(const char *filename, char *buffer, size_t buflen)
{
	if (!buffer || buflen == 0 || buffer[0] != '\0')
		return;
	FILE *f = fopen(filename, "re");
	if (!f)
		return;
	const size_t n = fread(buffer, 1, buflen - 1, f);
	if (ferror(f)) {
		// Saved at once, because strerror_r and the logging below may change errno.
		const int e = errno;
		char ebuf[80] = "";
		// Overload resolution on the return type of strerror_r picks the matching error_text, so
		// the line compiles with either flavour.
		const char *text = error_text(strerror_r(e, ebuf, sizeof ebuf), ebuf);
		PLOG(KESTLOG_LEVEL_ERROR, "%s(): %s: fread(): %s (%d)", "read_from_file", filename,
		     text ? text : "<unable to get error message>", e);
	}
	fclose(f);
	// n is at most buflen - 1, so the terminator fits; after a read error it ends whatever part
	// did arrive.
	buffer[n] = '\0';
	kest_trimString(buffer);
}

// Static storage starts zeroed, which read_from_file needs in order to fill it. Holds up to 61
// characters, id digit and separator included.
char brand_name[62];
pthread_once_t brand_once = PTHREAD_ONCE_INIT;
void read_brand() { read_from_file(kBrandFile, brand_name, sizeof brand_name); }

int retwert = -1;
pthread_once_t brand_id_once = PTHREAD_ONCE_INIT;
void read_brand_id()
{
	// Set first, so that a missing or empty file leaves id 0 without an error line; only a first
	// byte that is not a digit is logged.
	retwert = 0;
	const int fd = open(kBrandFile, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	char c = 0;
	const ssize_t n = read(fd, &c, 1);
	close(fd);
	if (n != 1)
		return;
	if (c >= '0' && c <= '9')
		retwert = c - '0';
	else
		PLOG(KESTLOG_LEVEL_ERROR, "unable to get brandname id, got %x", static_cast<unsigned>(static_cast<unsigned char>(c)));
}

} // namespace

extern "C" const char *kest_getBrandName(void)
{
	pthread_once(&brand_once, read_brand);
	const size_t len = strlen(brand_name);
	// The id digit and its separator come first; a text shorter than that
	// holds no name.
	const char *name = len > 0 ? brand_name + std::min<size_t>(len, 2) : kDefaultBrand;
	PLOG(KESTLOG_LEVEL_EDEBUG, "%s: brandname - %s", __func__, name);
	return name;
}

extern "C" int kest_getBrandName_id(void)
{
	pthread_once(&brand_id_once, read_brand_id);
	PLOG(KESTLOG_LEVEL_EDEBUG, "%s: brandname id - %u", __func__, static_cast<unsigned>(retwert));
	return retwert;
}

extern "C" int kest_getPbxSerialNumber(char *pserialnumber, int serialsize)
{
	if (!pserialnumber || serialsize <= 0)
		return 0;
	memset(pserialnumber, 0, static_cast<size_t>(serialsize));
	// The smaller limit wins: size 100 gives 33, so 32 characters; size 5 gives 4 characters.
	read_from_file(kSerialFile, pserialnumber, std::min(static_cast<size_t>(serialsize), kSerialMax));
	int found = 1;
	// Missing, empty and blank files all end up here, since the text is tested after trimming.
	if (pserialnumber[0] == '\0') {
		kest_strncpy(pserialnumber, kDefaultSerial, std::min(serialsize, static_cast<int>(sizeof kDefaultSerial)));
		found = 0;
	}
	PLOG(KESTLOG_LEVEL_EDEBUG, "%s: serial=%s", __func__, pserialnumber);
	return found;
}

extern "C" int kest_GetPbxMacAdresseStr(char *pt, int pt_size)
{
	if (!pt || pt_size <= 0)
		return 1;
	memset(pt, 0, static_cast<size_t>(pt_size));
	read_from_file(kMacFile, pt, static_cast<size_t>(pt_size));
	return 1;
}

extern "C" int kest_GetPbxMacAdresseBin(uint8_t *pt, int pt_size)
{
	if (!pt || pt_size <= 0)
		return 0;
	memset(pt, 0, static_cast<size_t>(pt_size));
	// Checked after the memset, so a buffer that is too small is still cleared before the 0 is
	// returned.
	if (pt_size < 6)
		return 0;
	// Room for the 17 characters of "02:4B:45:53:54:01" and the terminator.
	char text[18];
	kest_GetPbxMacAdresseStr(text, sizeof text);
	struct ether_addr addr;
	if (!ether_aton_r(text, &addr))
		return 0;
	memcpy(pt, addr.ether_addr_octet, 6);
	return 1;
}

extern "C" int kest_get_betriebsstundenzaehler(uint32_t *betriebsstundenzaehler)
{
	if (!betriebsstundenzaehler)
		return 0;
	const int fd = open(kHoursFile, O_RDONLY | O_CLOEXEC);
	char text[21];
	// A failed open is folded into n = -1, so both failures share one error path. One byte stays
	// free for the terminator.
	const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n < 0) {
		PLOG(KESTLOG_LEVEL_ERROR, "%s failed", "kest_get_betriebsstundenzaehler");
		return 0;
	}
	text[n] = '\0';
	*betriebsstundenzaehler = static_cast<uint32_t>(strtoll(text, nullptr, 10));
	return 1;
}
