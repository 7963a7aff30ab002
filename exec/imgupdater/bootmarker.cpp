#include "bootmarker.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "kestlog.h"
#include "upd_support.h"

#define BM_LOG(level, ...) KESTLOG_GUARDED(LCE_UPDATER, KESTLOG_LEVEL_##level, 0, __VA_ARGS__)

#include "fdio.h"

using imgupdater::read_full;
using imgupdater::unique_fd;

namespace {

constexpr int kFailed = IMGUPD_ERR_MARKER;
constexpr int kSector = 512;

/*
 * Upper bound on restarts of one write, failures or not. The longest sound
 * course is four passes: full block 1 erased, write fails and block 1 is
 * marked bad, full backup block erased, written. An erase that reports
 * success but leaves the block reading as written must not loop either.
 */
constexpr int kMaxPasses = 6;

/*
 * Which block failures one read or write survives. A failure in block 1
 * marks it bad and the operation starts again, which then takes the backup
 * block 0; if marking failed, block 1 is tried once more. The backup block
 * is used without asking for its bad mark, so a restart after a failure
 * there would meet the same block again, for ever: a failure in the backup
 * block, or a second one in block 1, ends the operation.
 */
class FailureBudget {
public:
	/* Counts a failure of the block at block_start; false: give up. */
	bool spend(long long block_start, const char *fn)
	{
		if (block_start != 0 && ++block1_failures_ == 1)
			return true;
		BM_LOG(ERROR, "%s: giving up, %s block failed", fn, block_start ? "marker" : "backup");
		return false;
	}

private:
	int block1_failures_ = 0;
};


void mark_bad(int fd, long long block, const char *fn)
{
	int64_t where = block;
	if (kest_ioctl(fd, MEMSETBADBLOCK, &where, fn) != 0)
		BM_LOG(ERROR, "%s: Mark bad failed at %llX", fn, static_cast<unsigned long long>(block));
}

bool read_at(int fd, long long pos, unsigned char *buf, size_t len)
{
	if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos))
		return false;
	return read(fd, buf, len) == static_cast<ssize_t>(len);
}

/* Byte offset of the current marker page; S + E for a block without a
 * marker; -1 when the block is inconsistent or no block can be read. */
long long get_marker_position(int fd, const struct mtd_info_user *info, FailureBudget &budget)
{
	static const char *const fn = "get_marker_position";
	const long long E = info->erasesize;
	const long long W = info->writesize;
	for (;;) {
		int64_t block1 = E;
		long long start = E;
		if (kest_ioctl(fd, MEMGETBADBLOCK, &block1, fn) > 0) {
			BM_LOG(WARNING, "%s: block bad, using backup block", fn);
			start = 0;
		}
		long long end = start + E;
		bool unreadable = false;
		do {
			end -= W;
			unsigned char byte;
			if (!read_at(fd, end, &byte, 1)) {
				BM_LOG(ERROR, "%s: read failed", fn);
				mark_bad(fd, start, fn);
				unreadable = true;
				break;
			}
			BM_LOG(DEBUG, "%s: marker is 0x%02X at 0x%X", fn, byte, static_cast<unsigned>(end));
			if (byte == 0xFF)
				return end + W;
		} while (end > start);
		if (!unreadable) {
			BM_LOG(ERROR, "%s: Start of block reached, but first page was empty!?", fn);
			return -1;
		}
		if (!budget.spend(start, fn))
			return -1;
	}
}

int flash_read_marker_int(int fd, const struct mtd_info_user *info)
{
	static const char *const fn = "flash_read_marker_int";
	const long long E = info->erasesize;
	FailureBudget budget;
	long long pos = get_marker_position(fd, info, budget);
	if (pos < 0)
		return -1;
	if (pos % E == 0) {
		BM_LOG(ERROR, "%s: Empty block", fn);
		return -1;
	}
	BM_LOG(DEBUG, "%s: reading marker at 0x%llX", fn, static_cast<unsigned long long>(pos));
	unsigned char m[2];
	if (!read_at(fd, pos, m, sizeof m)) {
		BM_LOG(ERROR, "%s: read failed", fn);
		mark_bad(fd, pos - pos % E, fn);
		return -1;
	}
	if (m[0] != m[1]) {
		BM_LOG(ERROR, "%s: marker invalid, %X/%X", fn, m[0], m[1]);
		return -1;
	}
	return m[0];
}

int flash_write_marker_int(int fd, const struct mtd_info_user *info, int part)
{
	static const char *const fn = "flash_write_marker_int";
	const long long E = info->erasesize;
	const long long W = info->writesize;
	/* A page of 0xFF bytes would read as erased: the next write would
	 * program it a second time. */
	if (part < 0 || part > 0xFE) {
		BM_LOG(ERROR, "%s: invalid marker value %d", fn, part);
		return kFailed;
	}
	std::unique_ptr<unsigned char, void (*)(void *)> buf(static_cast<unsigned char *>(malloc(static_cast<size_t>(W))),
							      free);
	if (!buf) {
		BM_LOG(ERROR, "%s: Out of memory", fn);
		return kFailed;
	}
	FailureBudget budget;
	for (int pass = 0; pass < kMaxPasses; pass++) {
		long long pos = get_marker_position(fd, info, budget);
		if (pos < 0)
			return kFailed;
		long long next = pos - W;
		if (next % E != 0) {
			memset(buf.get(), part, static_cast<size_t>(W));
			BM_LOG(DEBUG, "%s: writing %d bytes of %d at 0x%llX", fn, static_cast<int>(W), part,
			       static_cast<unsigned long long>(next));
			if (lseek(fd, static_cast<off_t>(next), SEEK_SET) == static_cast<off_t>(next) &&
			    write(fd, buf.get(), static_cast<size_t>(W)) == static_cast<ssize_t>(W))
				return 0;
			BM_LOG(ERROR, "%s: write failed", fn);
			mark_bad(fd, next - next % E, fn);
			if (!budget.spend(next - next % E, fn))
				return kFailed;
			continue;
		}
		/* The log is full: only now are the old markers destroyed, right
		 * before the new one goes into the top page of the erased block. */
		struct erase_info_user erase = {static_cast<uint32_t>(next), static_cast<uint32_t>(E)};
		if (kest_ioctl(fd, MEMERASE, &erase, fn) != 0) {
			BM_LOG(ERROR, "%s: Erase failed at %llX", fn, static_cast<unsigned long long>(next));
			mark_bad(fd, next, fn);
			if (!budget.spend(next, fn))
				return kFailed;
		}
	}
	BM_LOG(ERROR, "%s: giving up after %d attempts", fn, kMaxPasses);
	return kFailed;
}

int bdev_handle_marker(part_info *part, int do_write, int partno)
{
	static const char *const fn = "bdev_handle_marker";
	unique_fd fd(open(part->path, (do_write ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
	if (fd.get() < 0) {
		int err = errno;
		BM_LOG(ERROR, "%s: Error opening part %s: %d %s", fn, part->path, err, strerror(err));
		return -1;
	}
	BM_LOG(DEBUG, "%s: %s marker in %s at 0x%llX", fn, do_write ? "writing" : "reading", part->path,
	       static_cast<unsigned long long>(part->offset));
	if (lseek(fd.get(), static_cast<off_t>(part->offset), SEEK_SET) != static_cast<off_t>(part->offset)) {
		int err = errno;
		BM_LOG(ERROR, "%s: Error seeking: %d %s", fn, err, strerror(err));
		return -1;
	}
	unsigned char sector[kSector];
	if (do_write) {
		memset(sector, partno, sizeof sector);
		ssize_t n = write(fd.get(), sector, sizeof sector);
		if (n != kSector) {
			int err = n < 0 ? errno : 0;
			BM_LOG(ERROR, "%s: Error writing: %d %s", fn, err, strerror(err));
			return -1;
		}
		return 0;
	}
	ssize_t n = read(fd.get(), sector, sizeof sector);
	if (n != kSector) {
		int err = n < 0 ? errno : 0;
		BM_LOG(ERROR, "%s: Error reading boot marker: %d %s", fn, err, strerror(err));
		return -1;
	}
	if (sector[0] != sector[1]) {
		BM_LOG(ERROR, "%s: Boot marker corrupt: %d / %d", fn, sector[0], sector[1]);
		return -1;
	}
	return sector[0];
}

/* The log needs at least the never-written first page and one marker page
 * per block; anything else would make the scans divide by zero or loop. */
bool geometry_ok(const struct mtd_info_user *info, const char *partname)
{
	if (info->writesize > 0 && info->erasesize >= 2 * info->writesize && info->erasesize % info->writesize == 0 &&
	    info->size >= 2ULL * info->erasesize)
		return true;
	BM_LOG(ERROR, "%s: %s: unusable geometry (size %u, erase size %u, page size %u)", "bootmarker", partname,
	       info->size, info->erasesize, info->writesize);
	return false;
}

} // namespace

int flash_read_marker(const char *partname)
{
	struct mtd_info_user info;
	unique_fd fd(open_flash_partition(partname, &info));
	if (fd.get() < 0 || !geometry_ok(&info, partname))
		return -1;
	return flash_read_marker_int(fd.get(), &info);
}

int flash_write_marker(const char *partname, int part)
{
	struct mtd_info_user info;
	unique_fd fd(open_flash_partition(partname, &info));
	if (fd.get() < 0 || !geometry_ok(&info, partname))
		return kFailed;
	return flash_write_marker_int(fd.get(), &info, part);
}

int bdev_read_marker(part_info *part)
{
	int v = bdev_handle_marker(part, 0, 0);
	return v < 0 ? -1 : v;
}

int bdev_write_marker(part_info *part, int partno)
{
	return bdev_handle_marker(part, 1, partno) == 0 ? 0 : kFailed;
}
