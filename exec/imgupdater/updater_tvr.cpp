// imgupdater: command line, main flow and update orchestration.
#include "updater_tvr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "blup.h"
#include "bootmarker.h"
#include "part_update.h"

#include "upd_log.h"

namespace {

// Parses the command line, then updates the firmware volumes, switches the boot marker, or writes
// or compares the bootloader. For firmware, init_update finds the volumes and fills the shared
// updinfo, do_update feeds the image to them part by part, and finish_update checks the signature
// and flips the marker. The marker comes last, so a failure before that point leaves it as it was.
// Script and kernel volumes exist twice but both sets share one rootfs volume, which is why a run
// started from that volume becomes a dry run.
constexpr const char *kPartNames[3] = {"script", "kernel", "rootfs"};
constexpr size_t kVersionLen = 64;
constexpr size_t kVolNameLen = 127;

const char *rootfs;

kestlog_level_mem_data_t private_levels;

// One instance serves the whole run. dry_run has to start at 0, because check_mounted only sets it
// and init_update keeps whatever is already set.
upd_info updinfo = {
	0, 0, 0,
	{
		{nullptr, 0, 0, "ubifs", 0, {}},
		{nullptr, 0, 0, "ubifs", 0, {}},
		{nullptr, 0, 0, "ubifs", 0, {}},
	},
	{}, {}, {},
	nullptr,
};

// A devname of ubi0_3 reads UBI_SYSFS_DIR/ubi0_3/name. volname must hold at least kVolNameLen
// bytes; the trailing newline is cut so that callers can compare with strcmp. An empty file counts
// as a failure.
int find_volume_name(const char *devname, char *volname)
{
	char path[IMGUPD_PATH_MAX];
	snprintf(path, sizeof(path), "%s/%s/%s", UBI_SYSFS_DIR, devname, "name");
	FILE *f = fopen(path, "re");
	if (!f) {
		UPD_LOG(ERROR, "%s: fopen %s: %s", __func__, path, strerror(errno));
		return -1;
	}
	char *ok = fgets(volname, int(kVolNameLen), f);
	// Kept because fclose may change errno before the message is built.
	int err = errno;
	fclose(f);
	if (!ok) {
		UPD_LOG(ERROR, "%s: fread %s: %s", __func__, path, strerror(err));
		return -1;
	}
	volname[strcspn(volname, "\n")] = '\0';
	return 0;
}

// The running root cannot be rewritten; when it is the shared root-fs
// volume itself, the whole run turns into a dry run.
void check_mounted(const char *root)
{
	char name[kVolNameLen] = "";
	if (strncmp(root, "/dev/", 5) == 0) {
		if (find_volume_name(root + 5, name) != 0)
			name[0] = '\0';
	} else if (strncmp(root, "ubi", 3) == 0) {
		// For ubi0:rootfs the digit is skipped, the colon matches and rootfs is copied. Without a
		// colon right after the digits, name stays empty.
		const char *p = root + 3;
		while (*p >= '0' && *p <= '9')
			p++;
		if (*p == ':')
			snprintf(name, sizeof(name), "%s", p + 1);
	}
	UPD_LOG(DEBUG, "%s: rootfs: %s", __func__, name);
	if (strcmp(name, "rootfs") == 0) {
		UPD_LOG(WARNING, "%s: Root device %s is mounted, forcing dry-run", "find_update_part", root);
		updinfo.dry_run = 1;
	}
}

int find_update_part()
{
	char root[IMGUPD_PATH_MAX];
	if (find_root(root, sizeof(root)) != 0)
		return -1;
	check_mounted(root);

	// A dry run assumes part 1 and leaves the marker unread. Only check_mounted can have set
	// dry_run by now; -n is merged in later by init_update, so an -n run still reads the marker.
	int active = 1;
	if (!updinfo.dry_run)
		active = flash_read_marker(BOOTMARKER_DEVICE);
	UPD_LOG(DEBUG, "%s: active part: %d", __func__, active);
	if (active != 1 && active != 2) {
		UPD_LOG(WARNING, "%s: bootmarker %d invalid, using 1.", __func__, active);
		active = 1;
	}
	updinfo.current_root = active;
	// 3 - active picks the other part: 1 gives 2 and 2 gives 1. This relies on active having been
	// forced to 1 or 2 above.
	int target = updinfo.no_switch ? active : 3 - active;
	UPD_LOG(DEBUG, "%s: updating part %d", __func__, target);
	return target;
}

int find_partitions()
{
	int target = find_update_part();
	if (target < 0)
		return IMGUPD_ERR_SYSTEM;

	DIR *dir = opendir(UBI_SYSFS_DIR);
	if (!dir) {
		UPD_LOG(ERROR, "%s: opendir: %s", __func__, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	const char *script = target == 2 ? "script2" : "script1";
	const char *kernel = target == 2 ? "uImage2" : "uImage1";
	while (struct dirent *de = readdir(dir)) {
		// Passes over the dot entries and attributes without ubi in their name. An entry whose
		// name cannot be read is skipped below rather than ending the scan.
		if (!strstr(de->d_name, "ubi"))
			continue;
		char vol[kVolNameLen];
		if (find_volume_name(de->d_name, vol) != 0)
			continue;
		char *dst = nullptr;
		if (strcmp(vol, "rootfs") == 0)
			dst = updinfo.rootfs_path;
		else if (strcmp(vol, script) == 0)
			dst = updinfo.script_path;
		else if (strcmp(vol, kernel) == 0)
			dst = updinfo.kernel_path;
		// A match in entry ubi0_4 becomes /dev/ubi0_4. A volume that is not found leaves its path
		// unchanged.
		if (dst)
			snprintf(dst, IMGUPD_PATH_MAX, "/dev/%s", de->d_name);
	}
	closedir(dir);
	// Same order as kPartNames and the sizes in do_update: script, kernel, rootfs. The pointers
	// refer to buffers inside updinfo itself, so they stay valid for the whole run.
	updinfo.parts[0].path = updinfo.script_path;
	updinfo.parts[1].path = updinfo.kernel_path;
	updinfo.parts[2].path = updinfo.rootfs_path;
	return IMGUPD_OK;
}

void usage(const char *argv0)
{
	char copy[IMGUPD_PATH_MAX];
	snprintf(copy, sizeof(copy), "%s", argv0 ? argv0 : "imgupdater");
	printf("\nUsage: %s [-r current_root_device] [-s] [-n] [-b [-o <offset>]] [-h|?] [-c] [-p] [-i] [<romfile>]\n",
	       basename(copy));
	printf("\t-s: switch root device only\n");
	printf("\t-u: check bootloader version against file\n");
	printf("\t-b: bootloader update (DANGEROUS!)\n");
	printf("\t-o: offset for bootloader update (EVEN MORE DANGEROUS!) or check\n");
	printf("\t-n: dry run (only check if signature valid)\n");
	printf("\t-c: update current partition (no switch)\n");
	printf("\t-p: report progress (in %%) on stdout\n\n");
	printf("\t-i: print various update information and exit immediately\n");
}

void setup_logging(int verbose)
{
	if (kestlog_device_get_fd(&kestlog_device_kestlog, true) != -1)
		return;
	// No logger: a private table keeps everything quiet but errors, and -v
	// opens up the updater's own category.
	private_levels.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
	private_levels.category_layout_id = kestlog_category_layout_id;
	for (auto &level : private_levels.map)
		level = KESTLOG_LEVEL_NONE;
	private_levels.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	if (verbose)
		private_levels.map[LCE_UPDATER] = KESTLOG_LEVEL_DEBUG;
	kestlog_level_mem_init_private(&kestlog_level_mem, &private_levels);
}

// Three outcomes for the caller: IMGUPD_OK for equal versions, IMGUPD_VERSION_DIFFERS when both
// were read but are not the same, and IMGUPD_ERR_OTHER when either could not be read.
int check_bootloader_version(int fd, long long offset)
{
	char version1[kVersionLen] = "";
	char version2[kVersionLen] = "";
	if (kest_parse_uboot_version(version1, int(kVersionLen), BOOTLOADER_DEVICE, int(offset)) < 0) {
		UPD_LOG(ERROR, "%s: Unable to read bootloader version from %s at %08llX", "main",
			BOOTLOADER_DEVICE, (unsigned long long)offset);
		return IMGUPD_ERR_OTHER;
	}
	UPD_LOG(INFO, "%s: Version from %s at %08llX: %s", "main", BOOTLOADER_DEVICE,
		(unsigned long long)offset, version1);
	if (kest_parse_uboot_version_fd(version2, int(kVersionLen), fd) < 0) {
		UPD_LOG(ERROR, "%s: Unable to read bootloader version from file", "main");
		return IMGUPD_ERR_OTHER;
	}
	UPD_LOG(INFO, "%s: Version from input file: %s", "main", version2);
	return strncmp(version1, version2, kVersionLen) == 0 ? IMGUPD_OK : IMGUPD_VERSION_DIFFERS;
}

int update_bootloader(int fd, long long offset)
{
	printf("      BOOTLOADER UPDATE\n");
	printf("writing to device %s at offset 0x%08llX\n", BOOTLOADER_DEVICE, (unsigned long long)offset);
	// Without a terminal there is no question and the write starts at once: stdin may then be the
	// image itself, and getchar would swallow its first byte.
	const bool tty = isatty(STDIN_FILENO);
	if (tty) {
		printf("WARNING: This may brick your device!\n");
		if (offset != BOOTLOADER_OFFSET)
			printf("WARNING: Offset does not match BOOTLOADER_OFFSET!\n");
		printf("Type \"y\" to continue...");
		fflush(stdout);
		// Only a key pressed after the question counts.
		tcflush(STDIN_FILENO, TCIFLUSH);
		int c = getchar();
		// Any other key, or end of input, leaves with IMGUPD_OK and nothing written.
		if (c != 'y') {
			printf("Aborting.\n");
			return IMGUPD_OK;
		}
	}
	int written = flash_write_data(fd, BOOTLOADER_DEVICE, offset);
	// A count of zero is treated as a failed write, just like a negative one.
	if (written > 0) {
		printf("Wrote %d bytes.\n", written);
		return IMGUPD_OK;
	}
	printf("\n\nWARNING\n\nWriting failed...device may be bricked!\n");
	fflush(stdout);
	if (tty)
		sleep(5);
	return IMGUPD_ERR_OTHER;
}

} // namespace

// The -r device takes precedence over /proc/mounts. Finding no matching line still returns 0, with
// buf empty, and check_mounted then forces no dry run; only failing to open the table is an error.
int find_root(char *buf, size_t buflen)
{
	if (rootfs) {
		strncpy(buf, rootfs, buflen);
		if (buflen > 0)
			buf[buflen - 1] = '\0';
		UPD_LOG(INFO, "%s: rootfs: %s", __func__, buf);
		return 0;
	}
	FILE *f = fopen("/proc/mounts", "re");
	if (!f) {
		UPD_LOG(ERROR, "%s: fopen: %s", __func__, strerror(errno));
		return IMGUPD_ERR_SYSTEM;
	}
	bool found = false;
	int errors = 0;
	while (!found) {
		if (!fgets(buf, int(buflen), f)) {
			if (feof(f))
				break;
			UPD_LOG(ERROR, "%s: fgets: %s", __func__, strerror(errno));
			// A table that keeps failing must not hold the update forever.
			if (++errors > 8)
				break;
			clearerr(f);
			continue;
		}
		// A line "ubi0:rootfs / ubifs rw 0 0" matches and is cut at its first space to
		// ubi0:rootfs. The kernel's own "rootfs / rootfs" entry is also mounted on / but names no
		// device, so it must be skipped.
		if (strstr(buf, " / ") && !strstr(buf, " / rootfs")) {
			buf[strcspn(buf, " ")] = '\0';
			UPD_LOG(INFO, "%s: rootfs: %s", __func__, buf);
			found = true;
		}
	}
	fclose(f);
	if (!found)
		buf[0] = '\0';
	return 0;
}

upd_info *init_update(int dry_run, int no_switch)
{
	updinfo.no_switch = no_switch;
	if (find_partitions() != 0)
		return nullptr;
	// A dry run forced by check_mounted must survive a command line without -n, so the argument
	// counts only while dry_run is still 0.
	if (!updinfo.dry_run)
		updinfo.dry_run = dry_run;
	return &updinfo;
}

// The parts are taken one after another from the same descriptor, so the loop order must not
// change. A non-zero return keeps imgupdater_main from calling finish_update, so the marker is not
// written even if earlier parts succeeded.
int do_update(upd_info *info, int infile)
{
	long long sizes[3] = {0, 0, 0};
	unsigned char sig[IMAGE_SIGN_MAX];
	int sig_len = 0;
	int rc = image_read_container(infile, sizes, sig, &sig_len);
	if (rc != 0)
		return rc;
	for (int i = 0; i < 3; i++)
		info->parts[i].len = sizes[i];
	numBytes = 0;
	totalBytes = sizes[0] + sizes[1] + sizes[2];

	info->sign = verify_init(sig, sig_len);
	if (!info->sign) {
		UPD_LOG(ERROR, "%s: verify_init failed", __func__);
		return IMGUPD_ERR_SIGNATURE;
	}
	const char *dry = info->dry_run ? "(DRY_RUN)" : "";
	for (int i = 0; i < 3; i++) {
		UPD_LOG(INFO, "%s: Updating %s volume %s (size=%lld bytes)%s", __func__, kPartNames[i],
			info->parts[i].path, (long long)info->parts[i].len, dry);
		rc = update_part(&info->parts[i], info->sign, infile, info->dry_run);
		if (rc != 0) {
			UPD_LOG(ERROR, "%s: Error updating %s volume", __func__, kPartNames[i]);
			return rc;
		}
	}
	return IMGUPD_OK;
}

// After -s, sign is null because do_update never ran, so only the marker changes. Otherwise the
// signature is judged once all three parts have gone through update_part, and before the marker
// can be written.
int finish_update(upd_info *info)
{
	if (info->sign && verify_finish(info->sign) != 0) {
		// Starting a volume update and never completing it leaves each
		// volume marked corrupt, so no half-trusted set can be booted.
		for (int i = 0; i < 3; i++)
			(void)update_part(&info->parts[i], nullptr, -1, info->dry_run);
		return IMGUPD_ERR_SIGNATURE;
	}
	if (info->dry_run || info->no_switch)
		return IMGUPD_OK;
	switch (info->current_root) {
	case 1:
		return flash_write_marker(BOOTMARKER_DEVICE, 2);
	case 2:
		return flash_write_marker(BOOTMARKER_DEVICE, 1);
	default:
		UPD_LOG(ERROR, "%s: invalid root part %d", __func__, info->current_root);
		return IMGUPD_ERR_SYSTEM;
	}
}

int print_info(void)
{
	if (find_partitions() != 0)
		return -1;
	for (int i = 0; i < 3; i++)
		printf("parts[%i].path=%s\n", i, updinfo.parts[i].path);
	return 0;
}

int imgupdater_main(int argc, char **argv)
{
	int switchonly = 0, dry_run = 0, no_switch = 0, boot_update = 0, boot_check = 0, verbose = 0;
	// Negative means no -o was given; BOOTLOADER_OFFSET replaces it after parsing.
	long long offset = -1;
	int opt;
	while ((opt = getopt(argc, argv, "r:snbo:pcuvh?i")) != -1) {
		switch (opt) {
		case 'r':
			rootfs = optarg;
			break;
		case 's':
			switchonly = 1;
			break;
		case 'n':
			dry_run = 1;
			break;
		case 'c':
			no_switch = 1;
			break;
		case 'b':
			boot_update = 1;
			break;
		case 'u':
			boot_check = 1;
			break;
		case 'o':
			// Base 0 accepts hex and octal too: 0x80000 is 524288, 010 is 8.
			offset = strtoll(optarg, nullptr, 0);
			break;
		case 'p':
			set_progress_output(1);
			break;
		case 'v':
			verbose = 1;
			break;
		case 'i':
			// Acts during parsing, so an -r has to come before -i to count.
			return print_info() == 0 ? IMGUPD_OK : IMGUPD_ERR_OTHER;
		// Unknown options and missing arguments land here too, as getopt returns ? for them.
		default:
			usage(argv[0]);
			return IMGUPD_OK;
		}
	}

	setup_logging(verbose);

	int fd = STDIN_FILENO;
	if (optind < argc) {
		const char *path = argv[optind];
		UPD_LOG(INFO, "%s: opening firmware file %s", "main", path);
		fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			UPD_LOG(ERROR, "%s: error opening firmware file %s: %s", "main", path, strerror(errno));
			return IMGUPD_ERR_SYSTEM;
		}
	}

	// The image is read once from start to end: let the kernel read ahead
	// as far as it will (a pipe or terminal says ESPIPE, which is fine).
	(void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

	if (!boot_check && !boot_update) {
		upd_info *info = init_update(dry_run, no_switch);
		if (!info)
			return IMGUPD_ERR_SYSTEM;
		// The switch still needs init_update, which determines current_root; the image is not
		// read.
		if (switchonly)
			return finish_update(info);
		int rc = do_update(info, fd);
		if (rc != 0)
			return rc;
		return finish_update(info);
	}

	if (offset < 0)
		offset = BOOTLOADER_OFFSET;
	// With both -u and -b given, the check wins and nothing is written.
	if (boot_check)
		return check_bootloader_version(fd, offset);
	return update_bootloader(fd, offset);
}

#ifndef KEST_IMGUPDATER_NO_MAIN
int main(int argc, char **argv)
{
	return imgupdater_main(argc, argv);
}
#endif
