/*
 * updater_tvr: the imgupdater command line, its main flow, and the update
 * orchestration (which boot set is written, in what order, when the marker
 * flips).
 *
 * One update run: init_update -> do_update -> finish_update. Switch only:
 * init_update -> finish_update. The boot marker is written only by
 * finish_update, and only after a complete do_update (or in switch-only mode).
 */
#ifndef IMGUPDATER_UPDATER_TVR_H
#define IMGUPDATER_UPDATER_TVR_H

#include "common.h"
#include "upd_support.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTLOADER_DEVICE "/dev/mtd/mtd0"
#define BOOTMARKER_DEVICE "/dev/mtd/mtd1"
#define BOOTLOADER_OFFSET 0x80000

/* Root device as mounted on "/" (or as given with -r) into buf. Returns 0 (buf
 * holds the device, or "" when no entry qualified) or 18 when the mount
 * table cannot be read. */
[[nodiscard]] int find_root(char *buf, size_t buflen);

/* Finds the target volumes; null when they cannot be found. The record is a
 * static instance that lives for the whole run. */
[[nodiscard]] upd_info *init_update(int dry_run, int no_switch);

/* Reads the image container and writes the three parts in order.
 * Returns 0 or the status of the failing step (14, 15, 16, 18). */
[[nodiscard]] int do_update(upd_info *info, int infile);

/* Signature check (invalidating the targets on failure) and marker flip.
 * Returns 0, 16, 17 or 18. */
[[nodiscard]] int finish_update(upd_info *info);

/* Prints the three target paths; 0, or -1 when they cannot be found. */
[[nodiscard]] int print_info(void);

/* The program: options, logging, input, then one mode. Returns the exit status. */
int imgupdater_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_UPDATER_TVR_H */
