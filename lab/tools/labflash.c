/*
 * The lab's view of a raw NAND partition, as the boards' boot loader reads
 * it; used by the guest's check scripts.
 *
 *   labflash bad DEV             bad eraseblocks, one index per line
 *   labflash marker DEV          the boot set the marker names ("1", "2"),
 *                                or "none" / "invalid"
 *   labflash read DEV OFF LEN    LEN bytes from OFF to stdout, good blocks
 *                                only (a bad block is skipped, as the boot
 *                                ROM does when it loads the boot loader)
 *
 * The marker rules: eraseblock 1 of the partition holds the log unless it is
 * bad, then block 0; markers are whole pages written from the top of the
 * block down; the lowest written page (first byte not 0xFF) is the current
 * one, its first two bytes must be equal.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int die(const char *what)
{
	fprintf(stderr, "labflash: %s: %s\n", what, strerror(errno));
	return 2;
}

static int is_bad(int fd, uint64_t off)
{
	loff_t o = (loff_t)off;
	return ioctl(fd, MEMGETBADBLOCK, &o) > 0;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: labflash bad|marker|read DEV [OFF LEN]\n");
		return 2;
	}
	int fd = open(argv[2], O_RDONLY);
	if (fd < 0)
		return die(argv[2]);
	struct mtd_info_user mi;
	if (ioctl(fd, MEMGETINFO, &mi) < 0)
		return die("MEMGETINFO");
	const uint32_t E = mi.erasesize, W = mi.writesize;

	if (strcmp(argv[1], "bad") == 0) {
		for (uint64_t b = 0; b * E < mi.size; b++)
			if (is_bad(fd, b * E))
				printf("%llu\n", (unsigned long long)b);
		return 0;
	}
	if (strcmp(argv[1], "marker") == 0) {
		uint64_t s = is_bad(fd, E) ? 0 : E;
		unsigned char *page = malloc(W);
		if (page == NULL)
			return die("malloc");
		uint64_t cur = 0;
		int found = 0;
		for (uint64_t p = s + E - W; p > s; p -= W) {
			if (pread(fd, page, W, (off_t)p) != (ssize_t)W)
				return die("pread");
			if (page[0] == 0xFF)
				break;
			cur = p;
			found = 1;
		}
		if (!found) {
			puts("none");
			return 0;
		}
		if (pread(fd, page, 2, (off_t)cur) != 2)
			return die("pread");
		if (page[0] != page[1])
			puts("invalid");
		else
			printf("%d\n", page[0]);
		return 0;
	}
	if (strcmp(argv[1], "read") == 0 && argc == 5) {
		uint64_t off = strtoull(argv[3], NULL, 0), len = strtoull(argv[4], NULL, 0);
		unsigned char *blk = malloc(E);
		if (blk == NULL)
			return die("malloc");
		while (len > 0 && off < mi.size) {
			uint64_t b = off - off % E;
			if (is_bad(fd, b)) {
				off = b + E;
				continue;
			}
			if (pread(fd, blk, E, (off_t)b) != (ssize_t)E)
				return die("pread");
			uint64_t n = b + E - off;
			if (n > len)
				n = len;
			if (fwrite(blk + (off - b), 1, n, stdout) != n)
				return die("fwrite");
			off += n;
			len -= n;
		}
		return len == 0 ? 0 : 1;
	}
	fprintf(stderr, "labflash: unknown command %s\n", argv[1]);
	return 2;
}
