/*
 * blup: raw flash writing and the boot-loader update.
 *
 * The boot loader is not part of the signed firmware image. It is replaced
 * by copying a raw file page by page into an MTD partition, erasing every
 * erase block just before its first page is written and stepping over
 * blocks the flash reports as bad; its version can be compared with a file
 * by finding the "U-Boot " banner in raw data.
 *
 * Every MTD request goes through kest_ioctl (upd_support).
 */
#ifndef IMGUPDATER_BLUP_H
#define IMGUPDATER_BLUP_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies infile from its current position to its end into the MTD
 * partition partname from offset on (a multiple of the erase block size).
 * Bad blocks are skipped; a block whose erase fails is marked bad and
 * skipped; the last block begun is completed with zero pages; no block is
 * erased once the input has ended.
 * Returns the bytes the copy spans from offset (a multiple of the erase
 * block size, skipped blocks and padding included; 0 for an empty input),
 * or a negative value on failure. The partition may then hold a partial
 * boot loader: the caller must say so. */
[[nodiscard]] int flash_write_data(int infile, const char *partname, int64_t offset);

/* Copies infile to its end into the block device partname at offset.
 * Returns the bytes copied, or a negative value. */
[[nodiscard]] int block_write_data(int infile, const char *partname, int64_t offset);

/* Finds the boot-loader version in file from offset on. Returns 0 with the
 * version text (at most version_len - 1 characters, zero-terminated) in
 * version, or -1 (file unreadable, or no version banner). */
[[nodiscard]] int kest_parse_uboot_version(char *version, int version_len, const char *file, int offset);

/* The same, reading fd from its current position to the banner (or to
 * its end). Works on pipes: short reads are collected into whole rounds. */
[[nodiscard]] int kest_parse_uboot_version_fd(char *version, int version_len, int fd);

/* ---- the version scan over buffers (what the fuzzer feeds) --------------
 * The input is looked at through a 512-byte window that moves on by 256
 * bytes a round; every banner start in the lower half is examined while
 * the 256 bytes after it are in view. */

#define UBOOT_SCAN_HALF 256
#define UBOOT_SCAN_WINDOW (2 * UBOOT_SCAN_HALF)

typedef struct uboot_version_scan {
	unsigned char window[UBOOT_SCAN_WINDOW + 1];	/* + a zero that ends every text */
	int format_seen;	/* the boot loader's own "U-Boot SPL %s" text was passed */
	int next_start;		/* first start position to examine in the next round */
} uboot_version_scan;

void uboot_version_scan_init(uboot_version_scan *scan);

/* One round: the window moves on by 256 bytes and data (len <= 256 bytes;
 * fewer only at the end of the input) fills the upper half, the rest of
 * which is cleared. Returns 1 with the version in version (see
 * kest_parse_uboot_version), or 0 when this round held none. */
[[nodiscard]] int uboot_version_scan_round(uboot_version_scan *scan, const void *data, size_t len,
					   char *version, int version_len);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_BLUP_H */
