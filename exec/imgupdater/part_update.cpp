// Partition writers: one image part from the input stream into its target.
#include "part_update.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <new>

#include "decompress.h"
#include "upd_support.h"

#include "upd_log.h"

long long totalBytes;
long long numBytes;

namespace {

constexpr int kBdevChunk = 16384;
constexpr long long kProgressStep = 1LL << 20;
constexpr const char *kEraseblockSizeFile = UBI_SYSFS_DIR "/eraseblock_size";

// The chunk buffer: allocated by the writer at the start of every part,
// freed at its end.
unsigned char *buf;
int buflen = -1;

constexpr part_type part_types[5] = {
	{"ubifs", ubi_allocate_buffer, ubi_prepare, ubi_write, nullptr},
	{"ext2", bdev_allocate_buffer, bdev_prepare, bdev_write, bdev_finalize},
	{"ext4", bdev_allocate_buffer, bdev_prepare, bdev_write, bdev_finalize},
	{"raw", bdev_allocate_buffer, bdev_prepare, bdev_write, bdev_finalize},
	{nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct decompress_data {
	z_stream stream;
	unsigned char *out_buf;
	bool open;	// inflateEnd still due
	bool ended;	// deflate stream complete; later bytes are the gzip trailer
};

const part_type *get_part_type(const char *name)
{
	for (const part_type *t = part_types; t->name; t++)
		if (name && strcmp(t->name, name) == 0)
			return t;
	UPD_LOG(ERROR, "%s: part_type for %s not found", __func__, name ? name : "(null)");
	return nullptr;
}

ssize_t read_retry(int fd, void *dst, size_t count)
{
	ssize_t n;
	do
		n = read(fd, dst, count);
	while (n < 0 && errno == EINTR);
	return n;
}

// The chunk buffers start on a page. The kernel's copy into a buffer that is
// only 16-byte aligned (what malloc promises) runs at about four fifths of
// the speed, and SHA-1 and inflate then read it across cache lines: with a
// page-aligned buffer a dry run is bound by the digest, not by the copy.
unsigned char *alloc_chunk(size_t len)
{
	void *p = nullptr;
	int rc = posix_memalign(&p, 4096, len);
	if (rc != 0) {
		errno = rc;
		return nullptr;
	}
	return static_cast<unsigned char *>(p);
}

bool all_zero(const unsigned char *p, size_t len)
{
	unsigned char acc = 0;
	for (size_t i = 0; i < len; i++)
		acc |= p[i];
	return acc == 0;
}

// Everything one update_part call holds, released on every return.
struct part_resources {
	int fd = -1;
	decompress_data *dd = nullptr;

	part_resources() = default;
	part_resources(const part_resources &) = delete;
	part_resources &operator=(const part_resources &) = delete;
	~part_resources()
	{
		if (dd) {
			if (dd->open)
				inflateEnd(&dd->stream);
			free(dd->out_buf);
			delete dd;
		}
		free(buf);
		buf = nullptr;
		if (fd >= 0)
			close(fd);
	}
};

// Feeds one chunk of stored bytes through the inflater and writes what comes
// out. Returns 0, -1 on a write error, or 15 when the deflate data is bad.
int write_compressed_data(const part_type *type, part_info *part, int fd, decompress_data *dd,
			  size_t n)
{
	if (dd->ended)
		return 0;
	const unsigned char *in = buf;
	for (;;) {
		int produced = buflen;
		int zrc = decompress(&dd->stream, in, n, dd->out_buf, &produced);
		in = nullptr;
		if (produced < 0)
			return IMGUPD_ERR_IMAGE;
		if (produced > 0 && type->write(part, fd, dd->out_buf, size_t(produced)) < 0)
			return -1;
		if (zrc == Z_STREAM_END) {
			inflateEnd(&dd->stream);
			dd->open = false;
			dd->ended = true;
			return 0;
		}
		if (produced == 0)
			return 0;
	}
}

} // namespace

int update_part(part_info *part, upd_sign *sign, int infile, int dry_run)
{
	const part_type *type = get_part_type(part->type);
	if (!type)
		return IMGUPD_ERR_SYSTEM;

	buf = nullptr;
	part_resources res;
	int rc = type->allocate_buffer();
	if (rc != 0)
		return rc;

	if (!dry_run) {
		res.fd = open(part->path, O_RDWR | O_CLOEXEC);
		if (res.fd < 0) {
			UPD_LOG(ERROR, "%s: opening part %s: %d: %s", __func__, part->path, errno,
				strerror(errno));
			return IMGUPD_ERR_SYSTEM;
		}
		rc = type->prepare(res.fd, part);
		if (rc != 0) {
			UPD_LOG(ERROR, "%s: error preparing part %s: %d: %s", __func__, part->path, errno,
				strerror(errno));
			return rc;
		}
	}
	if (part->len == 0 || infile < 0)
		return IMGUPD_OK;

	long long pos = 0;
	if (part->compressed) {
		int hlen = read_gzip_header(infile, buf, size_t(buflen));
		// A header that claims more than the stored part would eat into
		// the next part.
		if (hlen < 0 || hlen > part->len) {
			UPD_LOG(ERROR, "%s: invalid compressed data", __func__);
			return IMGUPD_ERR_IMAGE;
		}
		pos = hlen;
		UPD_LOG(DEBUG, "%s: compressed, skip %lld bytes header", __func__, pos);
		if (sign && verify_update(sign, buf, size_t(hlen)) != 0) {
			UPD_LOG(ERROR, "%s: verify_update: %s", __func__, "digest update failed");
			return IMGUPD_ERR_SYSTEM;
		}
		if (!dry_run) {
			res.dd = new (std::nothrow) decompress_data();
			if (!res.dd) {
				UPD_LOG(ERROR, "%s: out of memory", __func__);
				return IMGUPD_ERR_SYSTEM;
			}
			if (setup_decompress(&res.dd->stream) != 0)
				return IMGUPD_ERR_SYSTEM;
			res.dd->open = true;
			res.dd->out_buf = alloc_chunk(size_t(buflen));
			if (!res.dd->out_buf) {
				UPD_LOG(ERROR, "%s: out of memory", __func__);
				return IMGUPD_ERR_SYSTEM;
			}
		}
	}

	while (pos < part->len) {
		size_t n = size_t(buflen);
		if (part->len - pos < (long long)n)
			n = size_t(part->len - pos);
		ssize_t got = read_retry(infile, buf, n);
		if (got < 0) {
			UPD_LOG(ERROR, "%s: read: %s", __func__, strerror(errno));
			return IMGUPD_ERR_IO;
		}
		if (got == 0) {
			UPD_LOG(ERROR, "%s: premature end-of-file", __func__);
			return IMGUPD_ERR_IMAGE;
		}
		n = size_t(got);
		if (!dry_run) {
			ssize_t wrc;
			if (res.dd) {
				int crc = write_compressed_data(type, part, res.fd, res.dd, n);
				if (crc == IMGUPD_ERR_IMAGE) {
					// Bad deflate data is never written as if it were
					// the part, whatever the signature says later.
					UPD_LOG(ERROR, "%s: invalid compressed data", __func__);
					return IMGUPD_ERR_IMAGE;
				}
				wrc = crc < 0 ? -1 : ssize_t(n);
			} else {
				wrc = type->write(part, res.fd, buf, n);
			}
			if (wrc < 0) {
				UPD_LOG(ERROR, "%s: write: %s", __func__, strerror(errno));
				return IMGUPD_ERR_IO;
			}
		}
		if (sign && verify_update(sign, buf, n) != 0) {
			UPD_LOG(ERROR, "%s: verify_update: %s", __func__, "digest update failed");
			return IMGUPD_ERR_SYSTEM;
		}
		long long old = pos;
		numBytes += (long long)n;
		pos += (long long)n;
		if (old / kProgressStep != pos / kProgressStep) {
			report_progress(totalBytes > 0 ? numBytes * 100 / totalBytes : 100, 100);
			UPD_LOG(DEBUG, "%s: %lld bytes written.", __func__, pos & ~(kProgressStep - 1));
		}
	}
	if (res.dd && !res.dd->ended) {
		UPD_LOG(ERROR, "%s: invalid compressed data", __func__);
		return IMGUPD_ERR_IMAGE;
	}

	if (!dry_run && type->finalize)
		(void)type->finalize(res.fd);

	size_t pad = size_t((4 - part->len % 4) % 4);
	if (pad > 0) {
		unsigned char padding[4];
		size_t got = 0;
		while (got < pad) {
			ssize_t r = read_retry(infile, padding + got, pad - got);
			if (r < 0) {
				UPD_LOG(ERROR, "%s: read padding: %s", __func__, strerror(errno));
				return IMGUPD_ERR_SYSTEM;
			}
			// mkimage leaves the last part of a multi-file image unpadded;
			// padding is never examined, so its absence at the end is fine.
			if (r == 0)
				break;
			got += size_t(r);
		}
	}
	return IMGUPD_OK;
}

int mount_part(part_info *part, const char *mnt)
{
	static const char *const ext_types[] = {"ext4", "ext3", "ext2"};
	const char *const *candidates = ext_types;
	size_t count = 3;
	const char *single[1] = {part->type};
	if (strncmp(part->type, "ext", 3) != 0) {
		candidates = single;
		count = 1;
	}
	for (size_t i = 0; i < count; i++) {
		int rc = mount(part->path, mnt, candidates[i], MS_RDONLY, nullptr);
		int err = errno;
		UPD_LOG(DEBUG, "%s: mount %s as %s: %d errno=%d", __func__, part->path, candidates[i], rc,
			err);
		if (rc == 0)
			return IMGUPD_OK;
		errno = err;
	}
	UPD_LOG(ERROR, "%s: unable to mount %s as %s: %d: %s", __func__, part->path, part->type, errno,
		strerror(errno));
	return IMGUPD_ERR_IMAGE;
}

// ---- UBI volumes ----------------------------------------------------------

int ubi_allocate_buffer(void)
{
	FILE *f = fopen(kEraseblockSizeFile, "re");
	if (!f) {
		UPD_LOG(ERROR, "%s: fopen: %s", __func__, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	char line[64];
	char *ok = fgets(line, sizeof(line), f);
	int err = errno;
	fclose(f);
	if (!ok) {
		UPD_LOG(ERROR, "%s: fread: %s", __func__, strerror(err));
		return IMGUPD_ERR_SYSTEM;
	}
	line[strcspn(line, "\n")] = '\0';
	// This is the logical eraseblock (what one eraseblock holds after UBI's
	// headers), so every chunk fills one eraseblock exactly.
	char *end = nullptr;
	long size = strtol(line, &end, 10);
	if (size <= 0 || size > (1L << 24)) {
		UPD_LOG(ERROR, "%s: Invalid eraseblock size %s", __func__, line);
		return IMGUPD_ERR_SYSTEM;
	}
	buflen = int(size);
	buf = alloc_chunk(size_t(buflen));
	if (!buf) {
		UPD_LOG(ERROR, "%s: malloc: %s", __func__, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	return IMGUPD_OK;
}

int ubi_prepare(int fd, part_info *part)
{
	int64_t bytes = part->len;
	if (ioctl(fd, UBI_IOCVOLUP, &bytes) != 0) {
		UPD_LOG(ERROR, "%s: error starting update: %d: %s", __func__, errno, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	return IMGUPD_OK;
}

ssize_t ubi_write(part_info *part, int fd, const void *buffer, size_t len)
{
	(void)part;
	return write(fd, buffer, len);
}

// ---- block devices --------------------------------------------------------

int bdev_allocate_buffer(void)
{
	buflen = kBdevChunk;
	buf = alloc_chunk(size_t(buflen));
	if (!buf) {
		UPD_LOG(ERROR, "%s: malloc: %s", __func__, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	return IMGUPD_OK;
}

int bdev_prepare(int fd, part_info *part)
{
	uint64_t size = 0;
	if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
		UPD_LOG(ERROR, "%s: get partition size: %d: %s", __func__, errno, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	if (!part->compressed && size < uint64_t(part->offset + part->len)) {
		UPD_LOG(ERROR, "%s: image too big for partition", __func__);
		return IMGUPD_ERR_IMAGE;
	}
	auto seek_start = [&]() {
		if (lseek(fd, off_t(part->offset), SEEK_SET) != off_t(part->offset)) {
			UPD_LOG(ERROR, "%s: error seeking: %d: %s", "bdev_prepare", errno, strerror(errno));
			return false;
		}
		return true;
	};
	if (!seek_start())
		return IMGUPD_ERR_SYSTEM;

	part->bdev.discard_zeroes = 1;
	uint64_t range[2] = {uint64_t(part->offset), size - uint64_t(part->offset)};
	UPD_LOG(DEBUG, "%s: discarding %llu to %llu", __func__, (unsigned long long)range[0],
		(unsigned long long)range[1]);
	if (ioctl(fd, BLKDISCARD, range) != 0) {
		UPD_LOG(WARNING, "%s: ioctl(BLKDISCARD): %d: %s", __func__, errno, strerror(errno));
		part->bdev.discard_zeroes = 0;
	} else {
		// Discard only promises that the blocks are unused, not that they
		// read back as zeros; look before trusting it.
		if (ioctl(fd, BLKFLSBUF, 0) != 0)
			UPD_LOG(WARNING, "%s: ioctl(BLKFLSBUF): %d: %s", __func__, errno, strerror(errno));
		size_t probe = size < uint64_t(buflen) ? size_t(size) : size_t(buflen);
		ssize_t n = read_retry(fd, buf, probe);
		if (n != ssize_t(probe)) {
			UPD_LOG(WARNING, "%s: read(): %d: %s", __func__, errno, strerror(errno));
			part->bdev.discard_zeroes = 0;
		} else if (!all_zero(buf, probe)) {
			UPD_LOG(INFO, "%s: discard does not zero out blocks", __func__);
			part->bdev.discard_zeroes = 0;
		}
	}
	if (!seek_start())
		return IMGUPD_ERR_SYSTEM;
	if (part->bdev.discard_zeroes)
		return IMGUPD_OK;

	UPD_LOG(INFO, "%s: discarding blocks failed or unsupported: Zero out first block.", __func__);
	memset(buf, 0, size_t(buflen));
	if (bdev_write(part, fd, buf, size_t(buflen)) < 0) {
		UPD_LOG(ERROR, "%s: error writing: %d: %s", __func__, errno, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	if (!seek_start())
		return IMGUPD_ERR_SYSTEM;
	return IMGUPD_OK;
}

ssize_t bdev_write(part_info *part, int fd, const void *buffer, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(buffer);
	if (part->bdev.discard_zeroes && all_zero(p, len)) {
		if (lseek(fd, off_t(len), SEEK_CUR) < 0)
			return -1;
		return ssize_t(len);
	}
	size_t done = 0;
	while (done < len) {
		ssize_t n = write(fd, p + done, len - done);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		done += size_t(n);
	}
	return ssize_t(len);
}

int bdev_finalize(int fd)
{
	if (ioctl(fd, BLKFLSBUF, 0) != 0) {
		UPD_LOG(ERROR, "%s: error flushing cache: %d: %s. Running sync().", __func__, errno,
			strerror(errno));
		sync();
	}
	return 0;
}
