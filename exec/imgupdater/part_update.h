/*
 * part_update: copies one image part from the input stream into its target,
 * chunk by chunk, hashing every byte read and reporting progress.
 *
 * Writers are rows of part_types, chosen by part_info.type: "ubifs" uses the
 * UBI volume-update request (the kernel completes the update once exactly
 * len bytes have arrived and treats the volume as corrupt until then);
 * "ext2", "ext4" and "raw" write a block device, discarding it first and
 * skipping all-zero chunks when the discarded area reads back as zeros.
 */
#ifndef IMGUPDATER_PART_UPDATE_H
#define IMGUPDATER_PART_UPDATE_H

#include <sys/types.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct part_type {
	const char *name;
	int (*allocate_buffer)(void);			/* sets the chunk buffer; 0 or a status */
	int (*prepare)(int fd, part_info *part);	/* readies the target for len bytes */
	ssize_t (*write)(part_info *part, int fd, const void *buffer, size_t len);
	int (*finalize)(int fd);			/* may be null */
} part_type;

/* Progress counters: total payload bytes of the image, bytes read so far.
 * Set by the container reader before the first part. */
extern long long totalBytes;
extern long long numBytes;

/* Copies part->len bytes (plus padding) from infile into part->path.
 * sign may be null (no hashing). infile < 0: only open and prepare the
 * target, which leaves a UBI volume as an interrupted update. In a dry run
 * nothing is opened; every byte is still read and hashed.
 * Returns 0, 14, 15, 18 or the status of the writer's allocate/prepare. */
[[nodiscard]] int update_part(part_info *part, upd_sign *sign, int infile, int dry_run);

/* Mounts part->path read-only on mnt ("ext*" tries ext4, ext3, ext2).
 * Returns 0, or 15. */
[[nodiscard]] int mount_part(part_info *part, const char *mnt);

int ubi_allocate_buffer(void);
int ubi_prepare(int fd, part_info *part);
ssize_t ubi_write(part_info *part, int fd, const void *buffer, size_t len);
int bdev_allocate_buffer(void);
int bdev_prepare(int fd, part_info *part);
ssize_t bdev_write(part_info *part, int fd, const void *buffer, size_t len);
int bdev_finalize(int fd);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_PART_UPDATE_H */
