// ctest-labels: unit tsan
// gzip header reader, in-line inflate and the descriptor form.
#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

#include "decompress.h"
#include "imgtest.h"

using namespace imgtest;

namespace {

// Writes the optional fields in the order the gzip format fixes: extra, name, comment, checksum.
// hcrc is independent of GZIP_FHCRC in flags, so a caller can set the bit and leave the two bytes
// out or append them itself.
std::string raw_header(unsigned flags, const std::string &extra, const std::string &name,
		       const std::string &comment, bool hcrc)
{
	// The fixed part is 10 bytes: two magic bytes, method 8, the flags, a four-byte time, the
	// extra flags and the system.
	std::string h = {char(0x1f), char(0x8b), 8, char(flags), 1, 2, 3, 4, 0, 3};
	if (flags & GZIP_FEXTRA) {
		// The length of the extra field is stored low byte first.
		h.push_back(char(extra.size() & 0xff));
		h.push_back(char(extra.size() >> 8));
		h += extra;
	}
	if (flags & GZIP_FNAME) {
		h += name;
		h.push_back('\0');
	}
	if (flags & GZIP_FCOMMENT) {
		h += comment;
		h.push_back('\0');
	}
	// These two bytes are fixed, not computed from the header, and the cases that carry them still
	// expect success.
	if (hcrc)
		h += "\x12\x34";
	return h;
}

struct HeaderCase {
	const char *what;
	std::string header;
	int expect_len;  // -1: refused
};

class GzipHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(GzipHeader, LengthAndPosition)
{
	const auto &c = GetParam();
	// Deflate data follows; the reader must stop exactly in front of it.
	std::string stream = c.header + "DEFLATE";
	int fd = memfd_with(stream);
	std::vector<unsigned char> buf(256);
	EXPECT_EQ(read_gzip_header(fd, buf.data(), buf.size()), c.expect_len) << c.what;
	// A refused header leaves position and buffer contents open, so they are checked for accepted
	// ones only.
	if (c.expect_len >= 0) {
		EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.expect_len) << c.what;
		EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), size_t(c.expect_len)), c.header)
			<< "header bytes kept in stream order";
		// Ties the two functions together: what the reader returned must be a complete header for
		// gzip_header_need, with nothing left to ask for.
		EXPECT_EQ(gzip_header_need(buf.data(), size_t(c.expect_len)), 0);
	}
	close(fd);
}

const std::string kExtra5 = "ABCDE";
// Expected lengths are the fixed 10 bytes plus the options: the extra field adds 2 + 5, the
// comment 8 and its NUL. The literals with embedded zeros pass their length of 10, since a string
// built from the bare literal would end at the first zero.
INSTANTIATE_TEST_SUITE_P(
	Flags, GzipHeader,
	testing::Values(
		HeaderCase{"no options", raw_header(0, "", "", "", false), 10},
		HeaderCase{"file name", raw_header(GZIP_FNAME, "", "vmlinux.bin", "", false), 10 + 11 + 1},
		HeaderCase{"empty extra field", raw_header(GZIP_FEXTRA, "", "", "", false), 12},
		HeaderCase{"extra field", raw_header(GZIP_FEXTRA, kExtra5, "", "", false), 17},
		HeaderCase{"comment", raw_header(GZIP_FCOMMENT, "", "", "hi there", false), 19},
		HeaderCase{"header crc", raw_header(GZIP_FHCRC, "", "", "", false) + "\x12\x34", 12},
		HeaderCase{"every flag", raw_header(GZIP_FEXTRA | GZIP_FNAME | GZIP_FCOMMENT | GZIP_FHCRC, kExtra5, "n", "c", true),
			   10 + 2 + 5 + 2 + 2 + 2},
		HeaderCase{"reserved bits ignored", raw_header(0xe0 | GZIP_FNAME, "", "x", "", false), 12},
		HeaderCase{"method 9", std::string("\x1f\x8b\x09\0\0\0\0\0\0\3", 10), -1},
		HeaderCase{"not gzip", std::string("\x1f\x8c\x08\0\0\0\0\0\0\3", 10), -1},
		HeaderCase{"zlib stream", std::string("\x78\x9c\x01\x02\x03\x04\x05\x06\x07\x08", 10), -1}));

TEST(GzipHeader, EveryTruncationIsRefused)
{
	// With all four options the header has 10 + 2 + 3 + 5 + 8 + 2 = 30 bytes, so the cuts fall
	// inside each field and on each border. The buffer of 128 is large enough that only the
	// missing bytes can cause the refusal.
	std::string full = raw_header(GZIP_FEXTRA | GZIP_FNAME | GZIP_FCOMMENT | GZIP_FHCRC, "xyz", "name", "comment", true);
	for (size_t cut = 0; cut < full.size(); cut++) {
		int fd = memfd_with(full.substr(0, cut));
		unsigned char buf[128];
		EXPECT_EQ(read_gzip_header(fd, buf, sizeof(buf)), -1) << "cut at " << cut;
		close(fd);
	}
}

TEST(GzipHeader, TooLongForTheBufferIsRefusedWithoutOverrun)
{
	std::string name(300, 'n');
	std::string h = raw_header(GZIP_FNAME, "", name, "", false);
	// The header is 10 + 300 + 1 = 311 bytes, so the last capacity, 310, lacks room for the
	// closing NUL alone.
	for (size_t cap : {size_t(10), size_t(64), h.size() - 1}) {
		int fd = memfd_with(h + "DATA");
		// Exactly cap bytes on the heap: AddressSanitizer catches a byte past it.
		std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
		EXPECT_EQ(read_gzip_header(fd, buf.get(), cap), -1) << cap;
		EXPECT_LE(lseek(fd, 0, SEEK_CUR), off_t(cap));
		close(fd);
	}
	int fd = memfd_with(h);
	std::unique_ptr<unsigned char[]> buf(new unsigned char[h.size()]);
	EXPECT_EQ(read_gzip_header(fd, buf.get(), h.size()), int(h.size())) << "an exact fit is fine";
	close(fd);
	// A long extra field is refused before it is read.
	std::string big = raw_header(GZIP_FEXTRA, std::string(4000, 'e'), "", "", false);
	fd = memfd_with(big);
	unsigned char small[100];
	EXPECT_EQ(read_gzip_header(fd, small, sizeof(small)), -1);
	// Position 12 is the fixed part and the two length bytes. The announced 4000 bytes cannot fit
	// into 100, so none of them may be consumed.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12);
	close(fd);
}

// The return value is the number of further bytes that surely belong to the header: 0 when it is
// complete, -1 when the buffer already holds more than the header. Asking for too many would
// swallow deflate data from a pipe, which cannot be rewound.
TEST(GzipHeaderNeed, AsksOnlyForBytesInsideTheHeader)
{
	// This header has 10 + 2 + 3 + 3 = 18 bytes. Up to 15 the missing count is known from the
	// fixed size or the length field; the name ends at a NUL nobody has seen yet, so from there it
	// goes one byte at a time.
	std::string h = raw_header(GZIP_FEXTRA | GZIP_FNAME, "abc", "nm", "", false);
	auto u = reinterpret_cast<const unsigned char *>(h.data());
	EXPECT_EQ(gzip_header_need(u, 0), 10);
	EXPECT_EQ(gzip_header_need(u, 4), 6);
	EXPECT_EQ(gzip_header_need(u, 10), 2);
	EXPECT_EQ(gzip_header_need(u, 12), 3);
	EXPECT_EQ(gzip_header_need(u, 15), 1);
	EXPECT_EQ(gzip_header_need(u, 16), 1);
	EXPECT_EQ(gzip_header_need(u, 17), 1);
	EXPECT_EQ(gzip_header_need(u, 18), 0);
	std::string more = h + "x";
	EXPECT_EQ(gzip_header_need(reinterpret_cast<const unsigned char *>(more.data()), more.size()), -1);
}

// Inflates a whole member through decompress() with the given buffer sizes.
std::string inflate_inline(const std::string &member, size_t in_chunk, int out_space, int *last_rc, bool *error)
{
	int fd = memfd_with(member);
	unsigned char hdr[64];
	// Reading the header first leaves the descriptor at the first deflate byte, where the loop
	// below starts.
	int hlen = read_gzip_header(fd, hdr, sizeof(hdr));
	EXPECT_GT(hlen, 0);
	z_stream z;
	EXPECT_EQ(setup_decompress(&z), 0);
	std::string out;
	std::vector<unsigned char> in(in_chunk);
	std::vector<unsigned char> ob(static_cast<size_t>(out_space));
	*error = false;
	*last_rc = Z_OK;
	ssize_t n;
	while (*last_rc != Z_STREAM_END && !*error && (n = read(fd, in.data(), in.size())) > 0) {
		// The input is handed over once per chunk. Later rounds pass null to go on with what z
		// still holds; passing it again would feed the same bytes twice.
		const unsigned char *next = in.data();
		for (;;) {
			// len goes in as the room in ob and comes back as the bytes produced, or negative on
			// an error, so it has to be set anew each round.
			int len = out_space;
			*last_rc = decompress(&z, next, size_t(n), ob.data(), &len);
			next = nullptr;
			if (len < 0) {
				*error = true;
				break;
			}
			out.append(reinterpret_cast<char *>(ob.data()), size_t(len));
			// Zero bytes produced means the chunk is used up and the outer loop must read the next
			// one. At the end of the stream any input left over is ignored.
			if (len == 0 || *last_rc == Z_STREAM_END)
				break;
		}
	}
	inflateEnd(&z);
	close(fd);
	return out;
}

TEST(Inline, RoundTripWithAnyBufferSizes)
{
	std::string data = pattern(300000, 3) + std::string(200000, '\0') + pattern(1000, 4);
	std::string member = gzip(data) + "TRAILING-GARBAGE";
	// The pairs are input chunk and output space. They cover one-byte input, output far smaller
	// than what a chunk inflates to, and a large chunk of input at once.
	for (auto sizes : {std::pair<size_t, int>{16384, 16384}, {1, 7}, {100000, 129024}, {3, 65536}}) {
		int rc;
		bool err;
		EXPECT_TRUE(inflate_inline(member, sizes.first, sizes.second, &rc, &err) == data)
			<< sizes.first << "/" << sizes.second;
		EXPECT_EQ(rc, Z_STREAM_END);
		EXPECT_FALSE(err);
	}
}

TEST(Inline, CorruptStreamReportsMinusOne)
{
	std::string data = pattern(50000, 5);
	std::string member = gzip(data);
	// Block type 3 does not exist in deflate: the first block header is bad.
	member[10 + sizeof("part.bin")] = char(0x07);
	int rc;
	bool err;
	std::string out = inflate_inline(member, 4096, 4096, &rc, &err);
	EXPECT_TRUE(err);
	EXPECT_EQ(rc, Z_DATA_ERROR);
}

// Reads until end of file; a read error ends the loop the same way, so callers compare the result
// to notice a loss.
std::string drain(int fd)
{
	std::string out;
	char b[8192];
	ssize_t n;
	while ((n = read(fd, b, sizeof(b))) > 0)
		out.append(b, size_t(n));
	return out;
}

TEST(Descriptor, PipeDeliversTheInflatedBytes)
{
	std::string data = pattern(700000, 6) + std::string(300000, 'z');
	std::string member = gzip(data, "rootfs.ext4") + "AFTER";
	int in = memfd_with(member);
	int out = decompress_init(in);
	ASSERT_GE(out, 0);
	// The descriptor in is closed only after the pipe was read to its end, because inflating goes
	// on while the test drains.
	EXPECT_TRUE(drain(out) == data);
	close(out);
	close(in);
	// The single instance is free again once the reader saw end of file.
	in = memfd_with(gzip("again"));
	out = decompress_init(in);
	ASSERT_GE(out, 0);
	EXPECT_EQ(drain(out), "again");
	close(out);
	close(in);
}

// A member whose deflate data is good for `good` and then holds a block of
// the non-existent type 3.
std::string broken_member(const std::string &good)
{
	std::string out = std::string("\x1f\x8b\x08\0\0\0\0\0\0\3", 10);
	z_stream z{};
	// Negative window bits produce bare deflate data, since the 10-byte gzip header is already in
	// out.
	deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
	// The extra 64 bytes leave room for the marker that the full flush adds beyond the bound.
	std::string body(deflateBound(&z, uLong(good.size())) + 64, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(good.data()));
	z.avail_in = uInt(good.size());
	z.next_out = reinterpret_cast<Bytef *>(&body[0]);
	z.avail_out = uInt(body.size());
	deflate(&z, Z_FULL_FLUSH);  // ends on a byte boundary, stream not final
	// total_out has to be taken before deflateEnd gives up the stream.
	body.resize(z.total_out);
	deflateEnd(&z);
	// The low three bits of 0x07 are the final-block bit and type 3. The 5000 bytes behind it make
	// sure that inflating stops at the bad block and not for want of input.
	return out + body + std::string("\x07\xff\xff\xff", 4) + std::string(5000, 'j');
}

TEST(Descriptor, CorruptStreamEndsThePipeEarly)
{
	std::string good = pattern(300000, 7);
	int in = memfd_with(broken_member(good));
	int out = decompress_init(in);
	ASSERT_GE(out, 0);
	std::string got = drain(out);
	// The good bytes inflated in the round that hit the bad block are not
	// delivered; what arrives is a true prefix, then end of file.
	EXPECT_LT(got.size(), good.size());
	EXPECT_TRUE(good.compare(0, got.size(), got) == 0);
	close(out);
	close(in);
}

TEST(Inline, CorruptBlockAfterGoodData)
{
	std::string good = pattern(100000, 8);
	int rc;
	bool err;
	// inflate_inline drops the output of the round that failed, so the result is a prefix of the
	// good data, possibly all of it.
	std::string got = inflate_inline(broken_member(good), 16384, 16384, &rc, &err);
	EXPECT_TRUE(err);
	EXPECT_EQ(rc, Z_DATA_ERROR);
	EXPECT_LE(got.size(), good.size());
	EXPECT_TRUE(good.compare(0, got.size(), got) == 0);
}

TEST(Descriptor, BadHeaderGivesNoPipe)
{
	int in = memfd_with(std::string("\x1f\x8b\x09\0\0\0\0\0\0\3xxxx", 14));
	EXPECT_EQ(decompress_init(in), -1);
	close(in);
}

TEST(Descriptor, ReaderGivingUpDoesNotKillTheProcess)
{
	// 8 MiB inflated is far more than a pipe buffers, so the writing side still has data to
	// deliver when the reader closes after 100 bytes.
	std::string member = gzip(std::string(8 << 20, 'q'));
	int in = memfd_with(member);
	int out = decompress_init(in);
	ASSERT_GE(out, 0);
	char b[100];
	ASSERT_EQ(read(out, b, sizeof(b)), ssize_t(sizeof(b)));
	close(out);
	// The thread hits EPIPE, not SIGPIPE, and frees the instance.
	int again = -1;
	// The instance is freed in the background, so a new start may be refused for a while; 200
	// tries with 10 ms between them wait about two seconds. After success again only serves as a
	// flag, its descriptor being closed already.
	for (int i = 0; i < 200 && again < 0; i++) {
		int in2 = memfd_with(gzip("x"));
		again = decompress_init(in2);
		if (again < 0) {
			close(in2);
			usleep(10000);
		} else {
			EXPECT_EQ(drain(again), "x");
			close(again);
			close(in2);
		}
	}
	EXPECT_GE(again, 0);
	close(in);
}

} // namespace
