/*
 * upd_support: what the writers, the boot marker and the orchestrator all
 * need from the system: the UBI device's sysfs directory, MTD partitions
 * opened with their geometry, timed MTD requests, and the progress lines.
 *
 * It sits below every other unit of the updater and calls none of them, so
 * the orchestrator (updater_tvr) drives the writers (part_update, blup,
 * bootmarker) and nothing below it calls back up.
 */
#ifndef IMGUPDATER_UPD_SUPPORT_H
#define IMGUPDATER_UPD_SUPPORT_H

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* UBI device 0: one entry per volume (ubi0_N/name), eraseblock_size. */
#define UBI_SYSFS_DIR "/sys/devices/virtual/ubi/ubi0"

/* Opens the MTD character device read-write and fills info with MEMGETINFO.
 * Returns the descriptor (the caller closes it) or -1 (logged). */
[[nodiscard]] int open_flash_partition(const char *partname, struct mtd_info_user *info);

/* ioctl(fd, request, pp), timed: a request over 20 ms is logged (debug,
 * LCE_LAUFZEIT) with the caller's name pAufrufer. Returns ioctl's result
 * with its errno. */
int kest_ioctl(int fd, unsigned long request, void *pp, const char *pAufrufer);

/* Turns the percentage lines of report_progress on (-p) or off (the
 * default). */
void set_progress_output(int on);

/* With progress output on: prints num * 100 / total on stdout when it
 * differs from the last value printed. */
void report_progress(long long num, long long total);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_UPD_SUPPORT_H */
