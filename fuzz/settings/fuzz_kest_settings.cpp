// Fuzzes the settings readers with arbitrary file contents: binary junk,
// NUL bytes, endless lines, duplicated and half-written keys.
//
// Besides "no crash, no overrun" (ASan/UBSan), every record read must be
// well formed (texts terminated inside their fields, no line breaks, ports
// never 0), and writing it back must read back to the same record: what the
// daemon writes after reading is what the next reader sees.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "kest_etcfileio.h"

namespace {

template <size_t N> bool well_formed(const char (&field)[N])
{
	const size_t n = strnlen(field, N);
	if (n >= N)
		return false;
	return memchr(field, '\n', n) == nullptr;
}

// What a write-then-read cannot keep: a text after a carriage return (the
// writer ends a value at a line break), blanks at the end of a value that
// was cut to its field (the reader trims them), an IPv6 gateway without an
// address.
template <size_t N> void normalise_text(char (&f)[N])
{
	size_t n = strnlen(f, N);
	if (const void *cr = memchr(f, '\r', n))
		n = static_cast<size_t>(static_cast<const char *>(cr) - f);
	while (n > 0 && isspace(static_cast<unsigned char>(f[n - 1])))
		--n;
	memset(f + n, 0, N - n);	// the reader leaves zeros behind the text
}

void normalise(kest_EthParams *p)
{
	normalise_text(p->ownIP);
	normalise_text(p->netmask);
	normalise_text(p->gateway);
	normalise_text(p->ipv6Addr);
	normalise_text(p->ipv6Gateway);
	normalise_text(p->apipaIP);
	normalise_text(p->vlan_int);
	normalise_text(p->vlan_ext);
	if (!p->ipv6Addr[0])
		memset(p->ipv6Gateway, 0, sizeof p->ipv6Gateway);
}

int memfd_with(const uint8_t *data, size_t size)
{
	const int fd = memfd_create("settings", MFD_CLOEXEC);
	if (fd < 0)
		abort();
	size_t done = 0;
	while (done < size) {
		const ssize_t n = write(fd, data + done, size - done);
		if (n <= 0)
			abort();
		done += static_cast<size_t>(n);
	}
	return fd;
}

void check_eth(const std::string &path)
{
	kest_EthParams p;
	if (kest_readEthParams(path.c_str(), &p) != 0)
		abort();
	for (bool ok : {well_formed(p.ownIP), well_formed(p.netmask), well_formed(p.gateway), well_formed(p.ipv6Addr),
			well_formed(p.ipv6Gateway), well_formed(p.apipaIP), well_formed(p.vlan_int),
			well_formed(p.vlan_ext)})
		if (!ok)
			abort();
	if (p.httpPort == 0 || p.httpsPort == 0)
		abort();

	char *text = nullptr;
	uint32_t len = 0;
	if (kest_buildEthParamsBuffer(&p, &text, &len) != 0)
		abort();
	const int out = memfd_create("written", MFD_CLOEXEC);
	if (out < 0 || write(out, text, len) != static_cast<ssize_t>(len))
		abort();
	free(text);
	kest_EthParams back;
	if (kest_readEthParams(("/proc/self/fd/" + std::to_string(out)).c_str(), &back) != 0)
		abort();
	close(out);
	normalise(&p);
	if (memcmp(&p, &back, sizeof p) != 0) {
		const auto *a = reinterpret_cast<const unsigned char *>(&p);
		const auto *b = reinterpret_cast<const unsigned char *>(&back);
		for (size_t i = 0; i < sizeof p; ++i)
			if (a[i] != b[i]) {
				fprintf(stderr, "record differs after write and read at byte %zu: %02x %02x\n", i, a[i], b[i]);
				break;
			}
		abort();
	}
}

void check_logging(const uint8_t *data, size_t size)
{
	FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
	if (!f)
		return;	// fmemopen refuses size 0
	remote_logging_t rl;
	if (read_File_LoggingServerParams(f, &rl) != 0)
		abort();
	fclose(f);
	if (!well_formed(rl.srv_addr))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fd = memfd_with(data, size);
	check_eth("/proc/self/fd/" + std::to_string(fd));
	close(fd);
	check_logging(data, size);
	return 0;
}
