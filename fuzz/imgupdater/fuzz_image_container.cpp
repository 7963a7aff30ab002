// Header check and size-table/signature reader over arbitrary bytes, fed
// through a descriptor exactly as the updater reads its image.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_log();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= IMAGE_HEADER_SIZE) {
		unsigned char hdr[IMAGE_HEADER_SIZE];
		memcpy(hdr, data, sizeof(hdr));
		int rc = uboot_image_check_header(hdr);
		if (rc != 0 && rc != 15)
			__builtin_trap();
		if (memcmp(hdr, data, sizeof(hdr)) != 0)
			__builtin_trap();  // the check must not change the header
	}
	static int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
		return 0;
	long long sizes[3] = {-2, -2, -2};
	unsigned char sig[IMAGE_SIGN_MAX];
	int sig_len = -1;
	int rc = image_read_container(fd, sizes, sig, &sig_len);
	if (rc == 0) {
		// Accepted: every size is a real one and the signature fits.
		if (sig_len < 1 || sig_len > IMAGE_SIGN_MAX)
			__builtin_trap();
		for (long long s : sizes)
			if (s <= 0 || s > 0xffffffffLL)
				__builtin_trap();
		off_t pos = lseek(fd, 0, SEEK_CUR);
		if (pos < IMAGE_HEADER_SIZE + 20 + sig_len || pos > off_t(size))
			__builtin_trap();
		upd_sign *s = verify_init(sig, sig_len);
		if (!s)
			__builtin_trap();
		if (verify_update(s, data, size) != 0 || s->siglen != unsigned(sig_len))
			__builtin_trap();
		EVP_MD_CTX_free(s->ectxt);
		free(s);
	} else if (rc != 15) {
		__builtin_trap();
	}
	return 0;
}
