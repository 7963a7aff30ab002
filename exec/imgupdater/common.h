/*
 * common: what every unit of the firmware updater shares, and the image
 * container with its signature check.
 *
 * A firmware image is one stream:
 *   64-byte legacy U-Boot header (big-endian fields, CRC over the header)
 *   size table: 32-bit big-endian sizes ended by a zero word
 *     [0] signature length (1..512), [1] script, [2] kernel, [3] root fs,
 *     further non-zero entries are read and ignored
 *   signature (entry 0 bytes, RSASSA-PKCS1-v1_5 with SHA-1)
 *   script, kernel, root fs, each followed by 0..3 padding bytes so that every
 *   part ends on a multiple of four
 * The signature covers the three parts exactly as stored (a compressed part
 * with its gzip header), nothing else.
 *
 * Exit statuses of the program are the return values of most functions here
 * and in the other units (IMGUPD_*).
 */
#ifndef IMGUPDATER_COMMON_H
#define IMGUPDATER_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <openssl/evp.h>

#include "kestlog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- exit statuses ------------------------------------------------------ */

enum {
	IMGUPD_OK = 0,
	IMGUPD_VERSION_DIFFERS = 1,	/* -u: the two versions differ */
	IMGUPD_ERR_IO = 14,		/* read or write failed while a part was written */
	IMGUPD_ERR_IMAGE = 15,		/* image invalid (header, sizes, gzip, too short/big) */
	IMGUPD_ERR_SIGNATURE = 16,	/* signature invalid or its state not set up */
	IMGUPD_ERR_MARKER = 17,		/* boot marker could not be written */
	IMGUPD_ERR_SYSTEM = 18,		/* a system resource failed */
	IMGUPD_ERR_OTHER = 255		/* -i, -u or -b failed */
};

/* ---- kernel interfaces ---------------------------------------------------
 * Our own declarations of the MTD and UBI requests the updater makes; the
 * layouts and request numbers are the kernel's user ABI. */

struct mtd_info_user {
	uint8_t type;
	uint32_t flags;
	uint32_t size;		/* total size of the partition in bytes */
	uint32_t erasesize;	/* E: erase block size */
	uint32_t writesize;	/* W: NAND page size */
	uint32_t oobsize;
	uint64_t padding;	/* reserved by the kernel ABI; keeps the request size */
};

struct erase_info_user {
	uint32_t start;
	uint32_t length;
};

#define MEMGETINFO _IOR('M', 1, struct mtd_info_user)
#define MEMERASE _IOW('M', 2, struct erase_info_user)
#define MEMGETBADBLOCK _IOW('M', 11, int64_t)
#define MEMSETBADBLOCK _IOW('M', 12, int64_t)

/* Starts a volume update of the given number of bytes (pointer to int64_t). */
#define UBI_IOCVOLUP _IOW('O', 0, int64_t)

#ifdef __cplusplus
static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO argument size");
static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE argument size");
#endif

/* ---- update targets (owned by updater_tvr, written by part_update) ------- */

#define IMGUPD_PATH_MAX 4096

typedef struct part_info {
	const char *path;	/* device node to write */
	int64_t offset;		/* byte offset of the part in the device (block devices) */
	int64_t len;		/* stored length of the part in the image */
	const char *type;	/* writer name in part_types: "ubifs", "ext2", "ext4", "raw" */
	int compressed;		/* 1: stored as one gzip member */
	union {
		struct {
			int discard_zeroes;	/* 1: the discarded area reads back as zeros */
		} bdev;
		struct {
			char unused;
		} ubi;
	};
} part_info;

typedef struct upd_sign upd_sign;

typedef struct upd_info {
	int current_root;	/* active set from the boot marker: 1 or 2, 0 until known */
	int dry_run;		/* 1: read and check everything, write nothing */
	int no_switch;		/* 1: write the active set, leave the marker (-c) */
	part_info parts[3];	/* [0] script, [1] kernel, [2] root file system */
	char script_path[IMGUPD_PATH_MAX];
	char kernel_path[IMGUPD_PATH_MAX];
	char rootfs_path[IMGUPD_PATH_MAX];
	upd_sign *sign;		/* null until the image header has been read */
} upd_info;

/* ---- image header ------------------------------------------------------- */

#define IMAGE_HEADER_SIZE 64
#define IMAGE_NAME_LEN 32
#define IMAGE_TARGET_NAME "DUZIVAZOD"
#define IMAGE_SIGN_MAX 512

/* The legacy header as stored (all numbers big-endian). */
typedef struct image_header {
	uint32_t ih_magic;
	uint32_t ih_hcrc;	/* CRC-32 of the 64 bytes with this field zero */
	uint32_t ih_time;
	uint32_t ih_size;
	uint32_t ih_load;
	uint32_t ih_ep;
	uint32_t ih_dcrc;
	uint8_t ih_os;
	uint8_t ih_arch;
	uint8_t ih_type;
	uint8_t ih_comp;
	uint8_t ih_name[IMAGE_NAME_LEN];	/* "<target> <free text>", NUL-ended or full */
} image_header;

/* Checks a header held in memory: CRC (warning only) and target name.
 * Pure: reads nothing but hdr, which is not changed. Returns 0 (accepted)
 * or 15 (image for another target). */
[[nodiscard]] int uboot_image_check_header(const unsigned char hdr[IMAGE_HEADER_SIZE]);

/* Reads the 64-byte header from the current position of fd (in as many
 * reads as the descriptor needs) and checks it. Returns 0 (accepted), 1 (the
 * input ended or failed before 64 bytes) or 15 (wrong target). */
[[nodiscard]] int uboot_image_skip_header(int fd);

/* Reads one 4-byte big-endian size (in as many reads as the descriptor
 * needs). Returns 0..4294967295, or -1 when the input ended or failed before
 * 4 bytes. */
[[nodiscard]] long long uboot_image_read_size(int fd);

/* Everything in front of the payload: header, size table and signature.
 * Fills sizes[0..2] (script, kernel, root fs), sig (IMAGE_SIGN_MAX bytes)
 * and *sig_len. Returns 0, or 15 with the reason logged (under the name of
 * the update step, "do_update"). On return fd is at the first payload byte. */
[[nodiscard]] int image_read_container(int fd, long long sizes[3], unsigned char *sig,
				       int *sig_len);

/* ---- signature ----------------------------------------------------------- */

#define KEST_SIGNKEY_LEN 550

/* Public keys (DER SubjectPublicKeyInfo, RSA 4096), generated at build time
 * from the IMGUPDATER_KEY_* settings. */
extern const unsigned char kest_signkey_DUZIVAZOD[KEST_SIGNKEY_LEN];
extern const unsigned char kest_signkey_NORLIX_PRODUCTION[KEST_SIGNKEY_LEN];
extern const unsigned char kest_signkey_NORLIX_STAGING[KEST_SIGNKEY_LEN];

/* Signature state of one update run. */
struct upd_sign {
	unsigned char sigbuf[IMAGE_SIGN_MAX];
	unsigned int siglen;	/* valid bytes in sigbuf, 1..512 */
	EVP_MD_CTX *ectxt;	/* running SHA-1 over every payload byte */
};

/* Allocates the state and starts the digest; null on failure (logged).
 * The record lives until the process ends; verify_finish releases ectxt. */
[[nodiscard]] upd_sign *verify_init(const unsigned char *sig, int sig_len);

/* Adds buf_len bytes to the digest: 0, or 1 when the digest update fails. */
[[nodiscard]] int verify_update(upd_sign *sign, const void *buf, size_t buf_len);

/* Checks the signature with the keys this device accepts: the family key,
 * on device type 19 also the customer's production and staging keys.
 * Returns 0 (valid) or 16. Consumes the digest context. */
[[nodiscard]] int verify_finish(upd_sign *sign);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_COMMON_H */
