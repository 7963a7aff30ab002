// Test helpers: firmware images built in memory, signed with the build
// tree's development keys, and small file utilities.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kestlog.h"

namespace imgtest {

// In-process tests have no logger: its fallback would write the machine's
// terminal or console. Point both at a memory file the test can read.
inline int log_fd()
{
	static int fd = [] {
		int f = memfd_create("imgtest-log", MFD_CLOEXEC);
		for (kestlog_device_t *d : {&kestlog_device_tty, &kestlog_device_console}) {
			d->fd = f;
			d->fd_valid = true;
		}
		return f;
	}();
	return fd;
}
[[maybe_unused]] static const int kLogCaptured = log_fd();

inline void log_clear()
{
	if (ftruncate(log_fd(), 0) != 0 || lseek(log_fd(), 0, SEEK_SET) != 0)
		abort();
}

inline std::string log_text()
{
	std::string out;
	char b[4096];
	ssize_t n;
	off_t off = 0;
	while ((n = pread(log_fd(), b, sizeof(b), off)) > 0) {
		out.append(b, size_t(n));
		off += n;
	}
	return out;
}

inline std::string keyfile(const std::string &role)
{
	return std::string(IMGUPDATER_DEVKEY_DIR) + "/" + role + ".key.pem";
}

// RSASSA-PKCS1-v1_5 / SHA-1 over data with the development key of role.
inline std::string sign(const std::string &data, const std::string &role)
{
	FILE *f = fopen(keyfile(role).c_str(), "r");
	if (!f)
		return {};
	EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
	fclose(f);
	if (!key)
		return {};
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	std::string sig(size_t(EVP_PKEY_size(key)), '\0');
	unsigned len = 0;
	bool ok = EVP_SignInit(ctx, EVP_sha1()) == 1 && EVP_SignUpdate(ctx, data.data(), data.size()) == 1 &&
		  EVP_SignFinal(ctx, reinterpret_cast<unsigned char *>(&sig[0]), &len, key) == 1;
	EVP_MD_CTX_free(ctx);
	EVP_PKEY_free(key);
	if (!ok)
		return {};
	sig.resize(len);
	return sig;
}

inline void put_be32(std::string &s, uint32_t v)
{
	s.push_back(char(v >> 24));
	s.push_back(char(v >> 16));
	s.push_back(char(v >> 8));
	s.push_back(char(v));
}

inline std::string header(const std::string &name, bool good_crc = true)
{
	std::string h(64, '\0');
	const uint32_t magic = 0x27051956;
	for (int i = 0; i < 4; i++)
		h[size_t(i)] = char(magic >> (24 - 8 * i));
	memcpy(&h[32], name.data(), name.size() < 32 ? name.size() : 32);
	uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(h.data()), 64));
	if (!good_crc)
		crc ^= 0x5a5a5a5a;
	for (int i = 0; i < 4; i++)
		h[size_t(4 + i)] = char(crc >> (24 - 8 * i));
	return h;
}

struct image_spec {
	std::string name = "DUZIVAZOD 1.0";
	std::string parts[3];		// as stored (already gzip'ed when wanted)
	std::string key = "duzivazod";	// role signing the image; "" = garbage signature
	std::vector<uint32_t> extra;	// further size-table entries
	char pad_byte = 0;
	bool good_crc = true;
};

inline std::string image(const image_spec &s)
{
	std::string payload = s.parts[0] + s.parts[1] + s.parts[2];
	std::string sig = s.key.empty() ? std::string(512, 'x') : sign(payload, s.key);
	std::string img = header(s.name, s.good_crc);
	put_be32(img, uint32_t(sig.size()));
	for (const auto &p : s.parts)
		put_be32(img, uint32_t(p.size()));
	for (uint32_t e : s.extra)
		put_be32(img, e);
	put_be32(img, 0);
	img += sig;
	for (const auto &p : s.parts) {
		img += p;
		img.append((4 - p.size() % 4) % 4, s.pad_byte);
	}
	return img;
}

// Offset of part i's first byte in an image made by image().
inline size_t part_offset(const image_spec &s, int i)
{
	size_t off = 64 + 4 * (4 + s.extra.size() + 1) + 512;
	for (int k = 0; k < i; k++)
		off += s.parts[k].size() + (4 - s.parts[k].size() % 4) % 4;
	return off;
}

// One gzip member; flags adds optional header fields around real deflate data.
inline std::string gzip(const std::string &data, const std::string &fname = "part.bin")
{
	std::string out;
	unsigned char hdr[10] = {0x1f, 0x8b, 8, uint8_t(fname.empty() ? 0 : 0x08), 0, 0, 0, 0, 0, 3};
	out.append(reinterpret_cast<char *>(hdr), 10);
	if (!fname.empty()) {
		out += fname;
		out.push_back('\0');
	}
	z_stream z{};
	deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
	std::string body(deflateBound(&z, uLong(data.size())) + 16, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	z.avail_in = uInt(data.size());
	z.next_out = reinterpret_cast<Bytef *>(&body[0]);
	z.avail_out = uInt(body.size());
	deflate(&z, Z_FINISH);
	body.resize(z.total_out);
	deflateEnd(&z);
	out += body;
	uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size())));
	uint32_t isize = uint32_t(data.size());
	for (int i = 0; i < 4; i++)
		out.push_back(char(crc >> (8 * i)));
	for (int i = 0; i < 4; i++)
		out.push_back(char(isize >> (8 * i)));
	return out;
}

inline std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		s[i] = char(x);
	}
	return s;
}

// A descriptor reading data from its start (memfd, so no file is left behind).
inline int memfd_with(const std::string &data)
{
	int fd = memfd_create("imgtest", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	if (write(fd, data.data(), data.size()) != ssize_t(data.size()) || lseek(fd, 0, SEEK_SET) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Writes data to fd in pieces: first the sizes in first, then pieces of then
// bytes each (0: the rest at once). A piece goes out only once probe_fd (an
// end of the same pipe, or the reading end of a socket) shows nothing queued,
// so every read of the other side returns one piece at most. Gives up when
// *stop is set or when the reader takes nothing for five seconds.
inline bool dribble(int fd, int probe_fd, const std::string &data, const std::vector<size_t> &first,
		    size_t then, const std::atomic<bool> *stop = nullptr)
{
	size_t done = 0;
	size_t k = 0;
	while (done < data.size()) {
		size_t n = k < first.size() ? first[k++] : (then ? then : data.size() - done);
		n = std::min(n, data.size() - done);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		for (;;) {
			int queued = 0;
			if (ioctl(probe_fd, FIONREAD, &queued) != 0)
				return false;
			if (queued == 0)
				break;
			if ((stop && *stop) || std::chrono::steady_clock::now() > deadline)
				return false;
			sched_yield();
		}
		for (size_t w = 0; w < n;) {
			ssize_t r = write(fd, data.data() + done + w, n - w);
			if (r <= 0)
				return false;
			w += size_t(r);
		}
		done += n;
	}
	return true;
}

inline std::string read_file(const std::string &path)
{
	std::string out;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return out;
	char b[65536];
	ssize_t n;
	while ((n = read(fd, b, sizeof(b))) > 0)
		out.append(b, size_t(n));
	close(fd);
	return out;
}

inline bool write_file(const std::string &path, const std::string &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
	close(fd);
	return ok;
}

} // namespace imgtest
