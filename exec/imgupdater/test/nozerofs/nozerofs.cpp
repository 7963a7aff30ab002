// nozerofs <mountpoint> <size>: serves /disk, <size> bytes held in memory,
// in the foreground. Punching a hole "succeeds" and changes nothing, as on
// flash whose discard leaves the old contents readable.
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

std::vector<char> disk;
constexpr const char *kName = "/disk";

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	memset(st, 0, sizeof(*st));
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, kName) == 0) {
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = off_t(disk.size());
		return 0;
	}
	return -ENOENT;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, kName) != 0)
		return -ENOENT;
	fi->direct_io = 0;
	return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
	if (off < 0 || size_t(off) >= disk.size())
		return 0;
	size_t n = std::min(size, disk.size() - size_t(off));
	memcpy(buf, disk.data() + off, n);
	return int(n);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
	if (off < 0 || size_t(off) >= disk.size())
		return -ENOSPC;
	size_t n = std::min(size, disk.size() - size_t(off));
	memcpy(disk.data() + off, buf, n);
	return int(n);
}

int fs_fallocate(const char *, int, off_t, off_t, struct fuse_file_info *)
{
	return 0;  // the point of this file system: nothing is zeroed
}

int fs_truncate(const char *, off_t, struct fuse_file_info *)
{
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	disk.assign(size_t(strtoull(argv[2], nullptr, 0)), char(0x5A));
	struct fuse_operations ops = {};
	ops.getattr = fs_getattr;
	ops.open = fs_open;
	ops.read = fs_read;
	ops.write = fs_write;
	ops.fallocate = fs_fallocate;
	ops.truncate = fs_truncate;
	std::string prog = argv[0];
	std::string mnt = argv[1];
	std::vector<char *> args = {&prog[0], const_cast<char *>("-f"), const_cast<char *>("-s"), &mnt[0]};
	return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
