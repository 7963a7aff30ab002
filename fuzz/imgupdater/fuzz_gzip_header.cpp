// gzip header reader: the pure decoder fed byte by byte, and the
// descriptor reader with a buffer size taken from the input.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "decompress.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_log();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t cap = size_t(data[0]) * 8 + 1;
	data++;
	size--;

	// Walk the decoder the way the reader does: ask, take that many bytes.
	size_t have = 0;
	long need;
	while ((need = gzip_header_need(data, have)) > 0) {
		if (have + size_t(need) > size)
			break;
		have += size_t(need);
	}
	const bool complete = need == 0;

	static int fd = memfd_create("fuzz-gzip", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0)
		return 0;
	// Exactly cap bytes: AddressSanitizer sees any write past the buffer.
	std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
	int len = read_gzip_header(fd, buf.get(), cap);
	if (len >= 0) {
		if (!complete || size_t(len) != have || size_t(len) > cap || memcmp(buf.get(), data, size_t(len)) != 0)
			__builtin_trap();
		if (lseek(fd, 0, SEEK_CUR) != len)
			__builtin_trap();  // stops right in front of the deflate data
	} else if (complete && have <= cap) {
		__builtin_trap();  // a header that fits must be read
	}
	return 0;
}
