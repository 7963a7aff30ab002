/*
 * flashsim: a NAND + UBI simulation served as a FUSE file system.
 *
 *   flashsim <state-file> <mountpoint> [--ready-fd N]
 *
 * The mount shows mtd/<name> for every MTD partition and ubi/<node> for
 * every UBI volume of the state file (see flashsim_state.h). Tests bind
 * mtd/ over /dev/mtd and each volume over /dev/ubi0_N inside a private
 * mount namespace, so the updater makes its real calls (open, lseek, read,
 * write, MEMGETINFO, MEMERASE, MEMGETBADBLOCK, MEMSETBADBLOCK, UBI_IOCVOLUP)
 * on its real paths and this process answers them by the rules of the
 * hardware:
 *
 * NAND: reads anywhere; programs only in whole pages, only into erased
 * pages (a second program is reported as a fault and refused, as it would
 * corrupt data on a real chip); erases whole blocks, refused on blocks
 * marked bad; a bad-block table; injectable erase, program, read and
 * mark-bad failures per block.
 *
 * UBI: UBI_IOCVOLUP with N bytes wipes the volume and sets its update
 * marker; it needs exclusive access. Writes are taken only during an
 * update, up to N bytes; the N-th byte clears the marker. A descriptor
 * closed earlier leaves the marker set, and reads of such a volume fail
 * with EBADF until a complete update (reads during an update: EBUSY).
 * Dynamic volumes read back their whole reserved size.
 *
 * --ready-fd: after the mount is up, write one byte to descriptor N and
 * close it, so the harness knows when the paths exist.
 *
 * Single-threaded on purpose: requests are applied in the order the kernel
 * hands them over, which keeps power-cut runs reproducible.
 */
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "flashsim_state.h"

namespace {

using namespace flashsim;

Header *g_hdr;
uint8_t *g_base;
uint64_t g_next_fh = 1;
std::map<uint64_t, int> g_open_flags;	/* per descriptor: open(2) flags */

enum class NodeKind { Root, MtdDir, UbiDir, Mtd, Vol, None };

struct Node {
	NodeKind kind;
	int index;
};

Node lookup(const char *path)
{
	std::string p(path);
	if (p == "/")
		return {NodeKind::Root, -1};
	if (p == "/mtd")
		return {NodeKind::MtdDir, -1};
	if (p == "/ubi")
		return {NodeKind::UbiDir, -1};
	if (p.rfind("/mtd/", 0) == 0) {
		for (uint32_t i = 0; i < g_hdr->n_mtd; i++)
			if (p.compare(5, std::string::npos, g_hdr->mtd[i].name) == 0)
				return {NodeKind::Mtd, static_cast<int>(i)};
	}
	if (p.rfind("/ubi/", 0) == 0) {
		for (uint32_t i = 0; i < g_hdr->n_vol; i++)
			if (p.compare(5, std::string::npos, g_hdr->vol[i].node) == 0)
				return {NodeKind::Vol, static_cast<int>(i)};
	}
	return {NodeKind::None, -1};
}

BlockState *blocks(const MtdState &m) { return reinterpret_cast<BlockState *>(g_base + m.block_off); }
uint8_t *pages(const MtdState &m) { return g_base + m.page_off; }
uint8_t *data(const MtdState &m) { return g_base + m.data_off; }
uint8_t *data(const VolState &v) { return g_base + v.data_off; }

void fault(uint64_t &counter, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fault(uint64_t &counter, const char *fmt, ...)
{
	counter++;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(g_hdr->last_fault, sizeof g_hdr->last_fault, fmt, ap);
	va_end(ap);
	fprintf(stderr, "flashsim: FAULT: %s\n", g_hdr->last_fault);
}

/* Consumes one unit of an injected failure counter; true: fail now. */
bool take_failure(int32_t &counter)
{
	if (counter < 0)
		return true;
	if (counter > 0) {
		counter--;
		return true;
	}
	return false;
}

void trace(TraceKind kind, int dev, uint64_t off, uint64_t len, int result)
{
	if (g_hdr->trace_len < static_cast<uint32_t>(kTraceLen)) {
		TraceEntry &e = g_hdr->trace[g_hdr->trace_len];
		e.kind = kind;
		e.dev = static_cast<uint8_t>(dev);
		e.result = static_cast<int16_t>(result);
		e.len = static_cast<uint32_t>(len);
		e.off = off;
	}
	g_hdr->trace_len++;
}

/*
 * Every request that changes flash passes here first. When it is the one
 * chosen for the power cut, the requesting process is killed before the
 * request takes effect: the flash then holds exactly the results of the
 * requests before it. Only the process the harness named is ever killed.
 */
bool power_cut(TraceKind kind, int dev, uint64_t off, uint64_t len)
{
	int64_t index = static_cast<int64_t>(g_hdr->mutations++);
	if (g_hdr->cut_at < 0 || index != g_hdr->cut_at || g_hdr->cut_pid <= 0)
		return false;
	struct fuse_context *ctx = fuse_get_context();
	if (!ctx || ctx->pid != g_hdr->cut_pid)
		return false;
	kill(g_hdr->cut_pid, SIGKILL);
	g_hdr->cut_done = 1;
	trace(TRACE_CUT, dev, off, len, kind);
	return true;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	memset(st, 0, sizeof *st);
	Node n = lookup(path);
	st->st_uid = getuid();
	st->st_gid = getgid();
	switch (n.kind) {
	case NodeKind::Root:
	case NodeKind::MtdDir:
	case NodeKind::UbiDir:
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	case NodeKind::Mtd:
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = static_cast<off_t>(g_hdr->mtd[n.index].size);
		return 0;
	case NodeKind::Vol:
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = static_cast<off_t>(g_hdr->vol[n.index].capacity);
		return 0;
	case NodeKind::None:
		break;
	}
	return -ENOENT;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
	       enum fuse_readdir_flags)
{
	Node n = lookup(path);
	fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	auto add = [&](const char *name) { fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); };
	switch (n.kind) {
	case NodeKind::Root:
		add("mtd");
		add("ubi");
		return 0;
	case NodeKind::MtdDir:
		for (uint32_t i = 0; i < g_hdr->n_mtd; i++)
			add(g_hdr->mtd[i].name);
		return 0;
	case NodeKind::UbiDir:
		for (uint32_t i = 0; i < g_hdr->n_vol; i++)
			add(g_hdr->vol[i].node);
		return 0;
	default:
		return -ENOTDIR;
	}
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
	Node n = lookup(path);
	if (n.kind != NodeKind::Mtd && n.kind != NodeKind::Vol)
		return n.kind == NodeKind::None ? -ENOENT : -EISDIR;
	/* No page cache: every read and write must reach the simulated chip
	 * with its own offset and length, and an erase must be visible at once. */
	fi->direct_io = 1;
	fi->keep_cache = 0;
	fi->fh = g_next_fh++;
	g_open_flags[fi->fh] = fi->flags;
	if (n.kind == NodeKind::Vol)
		g_hdr->vol[n.index].open_count++;
	return 0;
}

int fs_release(const char *path, struct fuse_file_info *fi)
{
	g_open_flags.erase(fi->fh);
	Node n = lookup(path);
	if (n.kind == NodeKind::Vol) {
		VolState &v = g_hdr->vol[n.index];
		if (v.open_count)
			v.open_count--;
		/* The kernel drops an unfinished update when its descriptor goes
		 * away; the marker stays on flash and the volume stays damaged. */
		if (v.updating && v.updating_fh == fi->fh) {
			fprintf(stderr, "flashsim: update of %s not finished (%llu of %llu bytes), volume is damaged\n",
				v.node, static_cast<unsigned long long>(v.upd_received),
				static_cast<unsigned long long>(v.upd_bytes));
			v.updating = 0;
		}
	}
	return 0;
}

int mtd_read(MtdState &m, char *buf, size_t size, off_t off)
{
	if (off < 0)
		return -EINVAL;
	uint64_t uoff = static_cast<uint64_t>(off);
	if (uoff >= m.size)
		return 0;
	size = static_cast<size_t>(std::min<uint64_t>(size, m.size - uoff));
	if (size == 0)
		return 0;
	BlockState *b = blocks(m);
	for (uint64_t blk = uoff / m.erasesize; blk <= (uoff + size - 1) / m.erasesize; blk++) {
		if (b[blk].fail_read && b[blk].read_skip > 0) {
			b[blk].read_skip--;
			continue;
		}
		if (take_failure(b[blk].fail_read))
			return -EIO;
	}
	memcpy(buf, data(m) + uoff, size);
	return static_cast<int>(size);
}

int mtd_write(int idx, MtdState &m, const char *buf, size_t size, off_t off)
{
	uint64_t uoff = static_cast<uint64_t>(off);
	if (off < 0 || uoff >= m.size || size > m.size - uoff)
		return -ENOSPC;
	if (uoff % m.writesize || size % m.writesize) {
		fault(g_hdr->faults.unaligned_write, "%s: write of %zu bytes at 0x%llx is not whole pages",
		      m.name, size, static_cast<unsigned long long>(uoff));
		return -EINVAL;
	}
	if (power_cut(TRACE_PROGRAM, idx, uoff, size))
		return -EIO;
	BlockState *b = blocks(m);
	uint8_t *programmed = pages(m);
	size_t done = 0;
	int result = 0;
	while (done < size) {
		uint64_t pos = uoff + done;
		uint64_t page = pos / m.writesize;
		BlockState &blk = b[pos / m.erasesize];
		if (blk.bad) {
			fault(g_hdr->faults.bad_block_write, "%s: program of page 0x%llx in a block marked bad",
			      m.name, static_cast<unsigned long long>(pos));
			result = -EIO;
			break;
		}
		if (programmed[page]) {
			fault(g_hdr->faults.double_program, "%s: page 0x%llx programmed twice without an erase",
			      m.name, static_cast<unsigned long long>(pos));
			result = -EIO;
			break;
		}
		if (take_failure(blk.fail_program)) {
			/* A failed program leaves the page in an undefined state;
			 * it counts as used until the block is erased. */
			programmed[page] = 1;
			result = -EIO;
			break;
		}
		uint8_t *dst = data(m) + pos;
		for (uint32_t i = 0; i < m.writesize; i++)
			dst[i] &= static_cast<uint8_t>(buf[done + i]);
		programmed[page] = 1;
		done += m.writesize;
	}
	trace(TRACE_PROGRAM, idx, uoff, size, result);
	if (result < 0 && done == 0)
		return result;
	return result < 0 ? result : static_cast<int>(done);
}

int vol_read(VolState &v, char *buf, size_t size, off_t off)
{
	if (v.updating)
		return -EBUSY;
	if (v.upd_marker)
		return -EBADF;
	if (off < 0)
		return -EINVAL;
	uint64_t uoff = static_cast<uint64_t>(off);
	if (uoff >= v.capacity)
		return 0;
	size = static_cast<size_t>(std::min<uint64_t>(size, v.capacity - uoff));
	memcpy(buf, data(v) + uoff, size);
	return static_cast<int>(size);
}

int vol_write(int idx, VolState &v, const char *buf, size_t size, struct fuse_file_info *fi)
{
	/* Dynamic volumes take data through the character device only inside
	 * an update started on this descriptor. */
	if (!v.updating || v.updating_fh != fi->fh)
		return -EPERM;
	uint64_t count = std::min<uint64_t>(size, v.upd_bytes - v.upd_received);
	if (power_cut(TRACE_VOLWRITE, idx, v.upd_received, count))
		return -EIO;
	if (take_failure(v.fail_write)) {
		trace(TRACE_VOLWRITE, idx, v.upd_received, count, -EIO);
		return -EIO;
	}
	memcpy(data(v) + v.upd_received, buf, count);
	v.upd_received += count;
	trace(TRACE_VOLWRITE, idx, v.upd_received - count, count, 0);
	if (v.upd_received == v.upd_bytes) {
		v.upd_marker = 0;
		v.updating = 0;
		v.data_bytes = v.upd_bytes;
		v.update_count++;
	}
	return static_cast<int>(count);
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
	Node n = lookup(path);
	if (n.kind == NodeKind::Mtd)
		return mtd_read(g_hdr->mtd[n.index], buf, size, off);
	if (n.kind == NodeKind::Vol)
		return vol_read(g_hdr->vol[n.index], buf, size, off);
	return -EISDIR;
}

int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	Node n = lookup(path);
	if (n.kind == NodeKind::Mtd)
		return mtd_write(n.index, g_hdr->mtd[n.index], buf, size, off);
	if (n.kind == NodeKind::Vol)
		return vol_write(n.index, g_hdr->vol[n.index], buf, size, fi);
	return -EISDIR;
}

bool block_offset_ok(const MtdState &m, int64_t off)
{
	return off >= 0 && static_cast<uint64_t>(off) < m.size;
}

int mtd_ioctl(int idx, MtdState &m, unsigned int cmd, void *data_arg)
{
	BlockState *b = blocks(m);
	if (g_hdr->ioctl_delay_ms) {
		struct timespec ts = {static_cast<time_t>(g_hdr->ioctl_delay_ms / 1000),
				      static_cast<long>(g_hdr->ioctl_delay_ms % 1000) * 1000000L};
		nanosleep(&ts, nullptr);
	}
	switch (cmd) {
	case MEMGETINFO: {
		auto *info = static_cast<mtd_info_user *>(data_arg);
		memset(info, 0, sizeof *info);
		info->type = MTD_NANDFLASH;
		info->flags = MTD_CAP_NANDFLASH;
		info->size = static_cast<uint32_t>(m.size);
		info->erasesize = m.erasesize;
		info->writesize = m.writesize;
		info->oobsize = m.oobsize;
		return 0;
	}
	case MEMERASE: {
		auto *ei = static_cast<erase_info_user *>(data_arg);
		uint64_t start = ei->start, len = ei->length;
		if (start % m.erasesize || len % m.erasesize || len == 0 || start + len > m.size) {
			fault(g_hdr->faults.bad_request, "%s: erase 0x%llx+0x%llx not whole blocks",
			      m.name, static_cast<unsigned long long>(start), static_cast<unsigned long long>(len));
			return -EINVAL;
		}
		if (power_cut(TRACE_ERASE, idx, start, len))
			return -EIO;
		int result = 0;
		for (uint64_t pos = start; pos < start + len; pos += m.erasesize) {
			BlockState &blk = b[pos / m.erasesize];
			if (blk.bad) {
				fault(g_hdr->faults.bad_block_erase, "%s: erase of block 0x%llx marked bad",
				      m.name, static_cast<unsigned long long>(pos));
				result = -EIO;
				break;
			}
			if (take_failure(blk.fail_erase)) {
				result = -EIO;
				break;
			}
			memset(data(m) + pos, 0xFF, m.erasesize);
			memset(pages(m) + pos / m.writesize, 0, m.erasesize / m.writesize);
			blk.erase_count++;
		}
		trace(TRACE_ERASE, idx, start, len, result);
		return result;
	}
	case MEMGETBADBLOCK: {
		int64_t off = *static_cast<int64_t *>(data_arg);
		if (!block_offset_ok(m, off))
			return -EINVAL;
		return b[static_cast<uint64_t>(off) / m.erasesize].bad ? 1 : 0;
	}
	case MEMSETBADBLOCK: {
		int64_t off = *static_cast<int64_t *>(data_arg);
		if (!block_offset_ok(m, off))
			return -EINVAL;
		uint64_t blk = static_cast<uint64_t>(off) / m.erasesize;
		if (power_cut(TRACE_MARKBAD, idx, blk * m.erasesize, m.erasesize))
			return -EIO;
		int result = 0;
		if (take_failure(b[blk].fail_markbad))
			result = -EIO;
		else
			b[blk].bad = 1;
		trace(TRACE_MARKBAD, idx, blk * m.erasesize, m.erasesize, result);
		return result;
	}
	default:
		fault(g_hdr->faults.bad_request, "%s: unknown ioctl 0x%x", m.name, cmd);
		return -ENOTTY;
	}
}

int vol_ioctl(int idx, VolState &v, unsigned int cmd, void *data_arg, struct fuse_file_info *fi)
{
	if (cmd != UBI_IOCVOLUP) {
		fault(g_hdr->faults.bad_request, "%s: unknown ioctl 0x%x", v.node, cmd);
		return -ENOTTY;
	}
	int64_t bytes = *static_cast<int64_t *>(data_arg);
	auto mode = g_open_flags.find(fi->fh);
	if (mode == g_open_flags.end() || (mode->second & O_ACCMODE) == O_RDONLY)
		return -EROFS;
	if (bytes < 0 || static_cast<uint64_t>(bytes) > v.capacity)
		return -EINVAL;
	/* The update needs the volume to itself. */
	if (v.open_count > 1 || (v.updating && v.updating_fh != fi->fh))
		return -EBUSY;
	if (power_cut(TRACE_VOLUP, idx, 0, static_cast<uint64_t>(bytes)))
		return -EIO;
	memset(data(v), 0xFF, v.capacity);
	v.data_bytes = 0;
	v.upd_bytes = static_cast<uint64_t>(bytes);
	v.upd_received = 0;
	if (bytes == 0) {
		/* An empty update completes at once: the volume is now empty. */
		v.upd_marker = 0;
		v.updating = 0;
		v.update_count++;
	} else {
		v.upd_marker = 1;
		v.updating = 1;
		v.updating_fh = fi->fh;
	}
	trace(TRACE_VOLUP, idx, 0, static_cast<uint64_t>(bytes), 0);
	return 0;
}

int fs_ioctl(const char *path, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned int flags,
	     void *data_arg)
{
	if (flags & FUSE_IOCTL_COMPAT)
		return -ENOSYS;
	Node n = lookup(path);
	if (n.kind == NodeKind::Mtd)
		return mtd_ioctl(n.index, g_hdr->mtd[n.index], cmd, data_arg);
	if (n.kind == NodeKind::Vol)
		return vol_ioctl(n.index, g_hdr->vol[n.index], cmd, data_arg, fi);
	return -ENOTTY;
}

int fs_truncate(const char *, off_t, struct fuse_file_info *)
{
	/* Device nodes ignore O_TRUNC. */
	return 0;
}

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	cfg->direct_io = 1;
	cfg->kernel_cache = 0;
	cfg->attr_timeout = 0;
	cfg->entry_timeout = 0;
	cfg->negative_timeout = 0;
	cfg->use_ino = 0;
	return nullptr;
}

int usage(const char *prog)
{
	fprintf(stderr, "usage: %s <state-file> <mountpoint> [--ready-fd N]\n", prog);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return usage(argv[0]);
	const char *state_path = argv[1];
	const char *mountpoint = argv[2];
	int ready_fd = -1;
	for (int i = 3; i < argc; i++) {
		if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc)
			ready_fd = atoi(argv[++i]);
		else
			return usage(argv[0]);
	}

	int fd = open(state_path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "flashsim: %s: %s\n", state_path, strerror(errno));
		return 1;
	}
	struct stat st;
	if (fstat(fd, &st) < 0 || st.st_size < static_cast<off_t>(sizeof(Header))) {
		fprintf(stderr, "flashsim: %s: not a state file\n", state_path);
		return 1;
	}
	void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		fprintf(stderr, "flashsim: mmap: %s\n", strerror(errno));
		return 1;
	}
	close(fd);
	g_base = static_cast<uint8_t *>(map);
	g_hdr = static_cast<Header *>(map);
	if (memcmp(g_hdr->magic, kMagic, sizeof kMagic) != 0 || g_hdr->version != kVersion ||
	    g_hdr->file_size != static_cast<uint64_t>(st.st_size) || g_hdr->n_mtd > kMaxMtd ||
	    g_hdr->n_vol > kMaxVol) {
		fprintf(stderr, "flashsim: %s: bad state file\n", state_path);
		return 1;
	}
	/* A (re)start is a boot: what the kernel held in memory is gone, what
	 * was on flash (update markers included) stays. */
	for (uint32_t i = 0; i < g_hdr->n_vol; i++) {
		g_hdr->vol[i].updating = 0;
		g_hdr->vol[i].open_count = 0;
	}

	static struct fuse_operations ops;
	ops.getattr = fs_getattr;
	ops.readdir = fs_readdir;
	ops.open = fs_open;
	ops.release = fs_release;
	ops.read = fs_read;
	ops.write = fs_write;
	ops.ioctl = fs_ioctl;
	ops.truncate = fs_truncate;
	ops.init = fs_init;

	char arg0[] = "flashsim";
	char *fargv[] = {arg0, nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(1, fargv);
	struct fuse *fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
	fuse_opt_free_args(&args);
	if (!fuse)
		return 1;
	if (fuse_mount(fuse, mountpoint) != 0) {
		fuse_destroy(fuse);
		return 1;
	}
	if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
		fuse_unmount(fuse);
		fuse_destroy(fuse);
		return 1;
	}
	if (ready_fd >= 0) {
		char c = 1;
		if (write(ready_fd, &c, 1) != 1)
			perror("flashsim: ready-fd");
		close(ready_fd);
	}
	int rc = fuse_loop(fuse);
	fuse_remove_signal_handlers(fuse_get_session(fuse));
	fuse_unmount(fuse);
	fuse_destroy(fuse);
	msync(map, static_cast<size_t>(st.st_size), MS_SYNC);
	return rc < 0 ? 1 : 0;
}
