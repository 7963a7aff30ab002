#include "blup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "kestlog.h"
#include "upd_support.h"

#define BLUP_LOG(level, ...) KESTLOG_GUARDED(LCE_UPDATER, KESTLOG_LEVEL_##level, 0, __VA_ARGS__)
#define VERSION_LOG(level, ...) KESTLOG_GUARDED(LCE_CD_INIT, KESTLOG_LEVEL_##level, 0, __VA_ARGS__)

#include "fdio.h"

using imgupdater::read_full;
using imgupdater::unique_fd;

namespace {


struct free_deleter {
	void operator()(void *p) const { free(p); }
};
using page_buffer = std::unique_ptr<unsigned char, free_deleter>;

const char *error_text(int err, char *buf, size_t len)
{
	/* GNU strerror_r may return a static text instead of filling buf. */
	const char *s = strerror_r(err, buf, len);
	return s ? s : "<unable to get error message>";
}


constexpr char kBanner[] = "U-Boot ";
constexpr size_t kBannerLen = sizeof kBanner - 1;
/* "U-Boot SPL %s": the boot loader's own format text for its banner. */
constexpr int kFormatTextLen = 13;

} // namespace

/* ---- raw flash writer ----------------------------------------------------- */

int flash_write_data(int infile, const char *partname, int64_t offset)
{
	static const char *const fn = "write_data";
	struct mtd_info_user info;
	unique_fd fd(open_flash_partition(partname, &info));
	if (fd.get() < 0)
		return -1;
	const int64_t E = info.erasesize;
	const int64_t W = info.writesize;
	const int64_t size = info.size;
	if (E <= 0 || W <= 0 || E % W != 0) {
		BLUP_LOG(ERROR, "%s: invalid flash geometry: erase size %lld, page size %lld", fn,
			 static_cast<long long>(E), static_cast<long long>(W));
		return -1;
	}
	if (offset < 0 || offset % E != 0) {
		BLUP_LOG(ERROR, "%s: write not from beginning of block", fn);
		return -1;
	}
	page_buffer buf(static_cast<unsigned char *>(malloc(static_cast<size_t>(W))));
	if (!buf) {
		BLUP_LOG(ERROR, "%s: Out of memory", fn);
		return -1;
	}

	int64_t pos = offset;
	for (;;) {
		/* The page is read before its block is erased: when the input
		 * ends exactly at a block boundary, the next block stays as it is. */
		ssize_t n = read_full(infile, buf.get(), static_cast<size_t>(W));
		if (n < 0) {
			int err = errno;
			char eb[128];
			BLUP_LOG(ERROR, "%s: error reading from file: %d %s", fn, err, error_text(err, eb, sizeof eb));
			return static_cast<int>(n);
		}
		if (n == 0 && pos % E == 0)
			return static_cast<int>(pos - offset);

		while (pos % E == 0) {
			/* Without this bound a partition full of bad or failing
			 * blocks would have us probe past its end for ever. */
			if (pos + E > size) {
				BLUP_LOG(ERROR, "%s: end of device reached at %llX", fn, static_cast<unsigned long long>(pos));
				return -1;
			}
			BLUP_LOG(DEBUG, "%s: Erase block at %llX", fn, static_cast<unsigned long long>(pos));
			int64_t where = pos;
			if (kest_ioctl(fd.get(), MEMGETBADBLOCK, &where, fn) > 0) {
				BLUP_LOG(WARNING, "%s: Skipping bad block at %llX", fn, static_cast<unsigned long long>(pos));
				pos += E;
				continue;
			}
			struct erase_info_user erase = {static_cast<uint32_t>(pos), static_cast<uint32_t>(E)};
			if (kest_ioctl(fd.get(), MEMERASE, &erase, fn) != 0) {
				BLUP_LOG(ERROR, "%s: Erase failed at %llX", fn, static_cast<unsigned long long>(pos));
				where = pos;
				if (kest_ioctl(fd.get(), MEMSETBADBLOCK, &where, fn) != 0)
					BLUP_LOG(ERROR, "%s: Mark bad failed at %llX", fn, static_cast<unsigned long long>(pos));
				pos += E;
				continue;
			}
			break;
		}

		if (lseek(fd.get(), static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)) {
			BLUP_LOG(ERROR, "%s: unable to seek %llX", fn, static_cast<unsigned long long>(pos));
			return -1;
		}
		memset(buf.get() + n, 0, static_cast<size_t>(W - n));
		ssize_t w = write(fd.get(), buf.get(), static_cast<size_t>(W));
		if (w < 0) {
			int err = errno;
			char eb[128];
			BLUP_LOG(ERROR, "%s: error on write: %d: %s", fn, err, error_text(err, eb, sizeof eb));
			return static_cast<int>(w);
		}
		if (w < W) {
			BLUP_LOG(ERROR, "%s: short write", fn);
			return -1;
		}
		pos += W;
		if (n < W && pos % E == 0)
			return static_cast<int>(pos - offset);
	}
}

int block_write_data(int infile, const char *partname, int64_t offset)
{
	static const char *const fn = "block_write_data";
	constexpr size_t kChunk = 4096;
	unique_fd fd(open(partname, O_RDWR | O_CLOEXEC));
	if (fd.get() < 0) {
		int err = errno;
		char eb[128];
		BLUP_LOG(ERROR, "%s: error opening device %s: %s", fn, partname, error_text(err, eb, sizeof eb));
		return -1;
	}
	page_buffer buf(static_cast<unsigned char *>(malloc(kChunk)));
	if (!buf) {
		BLUP_LOG(ERROR, "%s: Out of memory", fn);
		return -1;
	}
	if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
		BLUP_LOG(ERROR, "%s: unable to seek %llX", fn, static_cast<unsigned long long>(offset));
		return -1;
	}
	long long total = 0;
	for (;;) {
		ssize_t n = read(infile, buf.get(), kChunk);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			int err = errno;
			char eb[128];
			BLUP_LOG(ERROR, "%s: error reading from file: %d %s", fn, err, error_text(err, eb, sizeof eb));
			return -1;
		}
		if (n == 0)
			return static_cast<int>(total);
		ssize_t w = write(fd.get(), buf.get(), static_cast<size_t>(n));
		if (w < 0) {
			int err = errno;
			char eb[128];
			BLUP_LOG(ERROR, "%s: error on write: %d: %s", fn, err, error_text(err, eb, sizeof eb));
			return static_cast<int>(w);
		}
		if (w < n) {
			BLUP_LOG(ERROR, "%s: short write", fn);
			return -1;
		}
		total += n;
	}
}

/* ---- boot-loader version -------------------------------------------------- */

void uboot_version_scan_init(uboot_version_scan *scan)
{
	memset(scan, 0, sizeof *scan);
}

int uboot_version_scan_round(uboot_version_scan *scan, const void *data, size_t len, char *version, int version_len)
{
	unsigned char *w = scan->window;
	if (len > UBOOT_SCAN_HALF)
		len = UBOOT_SCAN_HALF;
	memmove(w, w + UBOOT_SCAN_HALF, UBOOT_SCAN_HALF);
	if (len)
		memcpy(w + UBOOT_SCAN_HALF, data, len);
	memset(w + UBOOT_SCAN_HALF + len, 0, UBOOT_SCAN_HALF - len);
	w[UBOOT_SCAN_WINDOW] = 0;

	int pos = scan->next_start;
	scan->next_start = 0;
	for (; pos < UBOOT_SCAN_HALF; pos++) {
		if (memcmp(w + pos, kBanner, kBannerLen) != 0)
			continue;
		/* Texts in the window are ended by a zero byte at the latest at
		 * its end (the sentinel), so they are safe to print and measure. */
		const char *cand = reinterpret_cast<const char *>(w + pos + kBannerLen);
		VERSION_LOG(DEBUG, "pos='%s'", cand);
		if (strncmp(cand, "SPL", 3) == 0) {
			cand += 4;
			VERSION_LOG(DEBUG, "pos='%s'", cand);
			if (cand[0] == '%' && cand[1] == 's') {
				/* The SPL's printf format, not a version. What follows
				 * it in a boot loader with such a text is its version
				 * string as it stands. */
				scan->format_seen = 1;
				pos += kFormatTextLen - 1;
				continue;
			}
		}
		size_t clen = strlen(cand);
		if (!scan->format_seen) {
			const char *paren = static_cast<const char *>(memrchr(cand, '(', clen));
			if (!paren)
				continue;
			/* Drop the blank in front of the build date too. */
			size_t at = static_cast<size_t>(paren - cand);
			clen = at > 0 ? at - 1 : 0;
		}
		if (version && version_len > 0) {
			size_t n = clen < static_cast<size_t>(version_len) - 1 ? clen : static_cast<size_t>(version_len) - 1;
			memcpy(version, cand, n);
			version[n] = 0;
			VERSION_LOG(DEBUG, "version='%s'", version);
		}
		return 1;
	}
	/* A skip past the format text may reach into the next round. */
	if (pos > UBOOT_SCAN_HALF)
		scan->next_start = pos - UBOOT_SCAN_HALF;
	return 0;
}

int kest_parse_uboot_version_fd(char *version, int version_len, int fd)
{
	uboot_version_scan scan;
	uboot_version_scan_init(&scan);
	unsigned char buf[UBOOT_SCAN_HALF];
	for (;;) {
		ssize_t n = read_full(fd, buf, sizeof buf);
		if (n < 0) {
			int err = errno;
			char eb[128];
			VERSION_LOG(ERROR, "Error reading from file: %s", error_text(err, eb, sizeof eb));
			return -1;
		}
		if (uboot_version_scan_round(&scan, buf, static_cast<size_t>(n), version, version_len))
			return 0;
		/* A short round was the end of the input; it has been moved
		 * into the lower half and examined by now. */
		if (n == 0)
			return -1;
	}
}

int kest_parse_uboot_version(char *version, int version_len, const char *file, int offset)
{
	unique_fd fd(open(file, O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0) {
		int err = errno;
		char eb[128];
		VERSION_LOG(ERROR, "Error opening file %s: %s (%d)", file, error_text(err, eb, sizeof eb), err);
		return -1;
	}
	off_t at = lseek(fd.get(), offset, SEEK_SET);
	if (at < 0 || at != offset) {
		int err = errno;
		char eb[128];
		VERSION_LOG(ERROR, "Error setting file position to %d in file %s: %s (%d)", offset, file,
			    error_text(err, eb, sizeof eb), err);
		return -1;
	}
	return kest_parse_uboot_version_fd(version, version_len, fd.get());
}
