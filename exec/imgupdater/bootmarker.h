/*
 * bootmarker: which boot set (1 or 2) the boot loader starts.
 *
 * On raw NAND ("/dev/mtd/mtd1") the marker is a log of whole pages in one
 * erase block: every switch programs one new page filled with the set
 * number, from the top of the block downward, so a switch never erases the
 * only valid copy; the lowest written page is the current marker. Block 1
 * holds the log; block 0 replaces it once block 1 is marked bad. The first
 * page of the block is never written: it ends every scan, and when the log
 * reaches it the block is erased and the log starts again at the top.
 * The boot loader reads the marker by the same rules.
 *
 * A failing block is marked bad and the operation goes on in the other
 * block; a second failure within one call ends it (the backup block is not
 * checked for bad marks, so it could otherwise fail for ever).
 *
 * For targets that are block devices there is a simpler marker: one
 * 512-byte sector at part->offset of part->path, every byte the set number.
 */
#ifndef IMGUPDATER_BOOTMARKER_H
#define IMGUPDATER_BOOTMARKER_H

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The marker value (0..255) of the MTD partition partname, or -1 when it
 * holds none, cannot be read, or is corrupt. Callers accept only 1 and 2. */
[[nodiscard]] int flash_read_marker(const char *partname);

/* Records set part (0..254) as the next marker. Returns 0, or 17 (the
 * marker could not be written; the previous one is then still in place
 * unless the log block had to be erased). */
[[nodiscard]] int flash_write_marker(const char *partname, int part);

/* Block-device marker: the value of the sector's first byte, or -1. */
[[nodiscard]] int bdev_read_marker(part_info *part);

/* Writes a sector of partno bytes. Returns 0, or 17. */
[[nodiscard]] int bdev_write_marker(part_info *part, int partno);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_BOOTMARKER_H */
