// The boot-loader version scan over arbitrary data.
//
// Input: one byte choosing the caller's buffer size (1..80), then the data
// as read from flash or a file. Checks: the result is zero-terminated
// inside the buffer, nothing past the buffer is touched, a version is only
// ever found where the banner occurs, and the descriptor form (which reads
// a memfd in whole rounds) agrees with the buffer form.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "blup.h"
#include "kestlog.h"

namespace {

constexpr size_t kMaxVersion = 80;
kestlog_level_mem_data_t quiet;	/* every category off: no log output at all */

[[noreturn]] void fail(const char *why)
{
	if (write(2, why, strlen(why)) < 0 || write(2, "\n", 1) < 0)
		abort();
	abort();
}

int scan_buffer(const uint8_t *data, size_t size, char *version, int len)
{
	uboot_version_scan scan;
	uboot_version_scan_init(&scan);
	size_t off = 0;
	for (;;) {
		size_t n = size - off < UBOOT_SCAN_HALF ? size - off : UBOOT_SCAN_HALF;
		if (uboot_version_scan_round(&scan, data + off, n, version, len))
			return 0;
		off += n;
		if (n == 0)
			return -1;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kestlog_level_mem_init_private(&kestlog_level_mem, &quiet);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const int len = 1 + data[0] % int(kMaxVersion);
	data++;
	size--;

	char v1[kMaxVersion + 8];
	memset(v1, 'X', sizeof v1);
	int r1 = scan_buffer(data, size, v1, len);
	for (size_t i = size_t(len); i < sizeof v1; i++)
		if (v1[i] != 'X')
			fail("written past the caller's buffer");
	if (r1 == 0) {
		if (memchr(v1, 0, size_t(len)) == nullptr)
			fail("version not terminated inside the buffer");
		if (memmem(data, size, "U-Boot ", 7) == nullptr)
			fail("version found without a banner");
		if (strlen(v1) && memmem(data, size, v1, strlen(v1)) == nullptr)
			fail("version text not from the input");
	}

	int fd = memfd_create("fuzz", MFD_CLOEXEC);
	if (fd < 0)
		return 0;
	if (write(fd, data, size) == ssize_t(size) && lseek(fd, 0, SEEK_SET) == 0) {
		char v2[kMaxVersion + 8];
		memset(v2, 'X', sizeof v2);
		int r2 = kest_parse_uboot_version_fd(v2, len, fd);
		if (r2 != r1 || (r1 == 0 && strcmp(v1, v2) != 0))
			fail("descriptor and buffer scans disagree");
	}
	close(fd);
	return 0;
}
