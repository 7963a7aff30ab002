// imgupdater_bdev_write <device> <part file> [gz|plain [length]]
// Streams one image part into a block device with the updater's own
// writer ("raw": discard, skip zero chunks, hash every byte read), then
// prints the seconds taken and the peak resident set in KiB.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common.h"
#include "part_update.h"

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s <device> <part file> [gz|plain [length]]\n", argv[0]);
		return 2;
	}
	int in = open(argv[2], O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (in < 0 || fstat(in, &st) != 0) {
		perror(argv[2]);
		return 2;
	}
	part_info part{};
	part.path = argv[1];
	part.type = "raw";
	part.len = st.st_size;
	part.compressed = argc > 3 && strcmp(argv[3], "gz") == 0;
	// In an image the part is followed by its padding; a file that holds
	// the padded part names the unpadded length.
	if (argc > 4)
		part.len = strtoll(argv[4], nullptr, 0);
	// A signature that will not verify: hashing and checking it cost the
	// same as for a good one.
	unsigned char sig[512] = {};
	upd_sign *sign = verify_init(sig, sizeof(sig));
	totalBytes = part.len;
	numBytes = 0;
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	int rc = update_part(&part, sign, in, 0);
	// The check at the end of an update decodes the keys and runs the RSA
	// verification: part of the writer's peak, even though this
	// signature fails.
	if (rc == 0)
		(void)verify_finish(sign);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	printf("rc=%d seconds=%.3f maxrss_kib=%ld\n", rc, double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9,
	       ru.ru_maxrss);
	return rc;
}
