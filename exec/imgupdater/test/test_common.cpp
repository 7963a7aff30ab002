// Image container reader and signature state, in process.
#include <gtest/gtest.h>

#include "common.h"
#include "fdio.h"
#include "imgtest.h"

#include <sys/socket.h>

#include <thread>

#include <openssl/x509.h>

using namespace imgtest;

namespace {

struct HeaderCase {
	const char *what;
	std::string name;
	bool good_crc;
	int expect;
};

class HeaderCheck : public testing::TestWithParam<HeaderCase> {};

// Each name runs through both forms of the check, once over bytes in memory and once over a
// descriptor, and both must give the same code: 0 for accepted, 15 for a foreign target.
TEST_P(HeaderCheck, TargetNameDecides)
{
	const auto &c = GetParam();
	std::string h = header(c.name, c.good_crc);
	EXPECT_EQ(uboot_image_check_header(reinterpret_cast<const unsigned char *>(h.data())), c.expect) << c.what;
	int fd = memfd_with(h);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(uboot_image_skip_header(fd), c.expect) << c.what;
	// A refused name must still leave the descriptor behind the whole 64-byte header, so the
	// position is the same for 0 and 15.
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 64);
	close(fd);
}

// The text in front of the first space is compared as a whole, so case, a missing letter or an
// extra letter all refuse. A name without any space is accepted whatever it says, while a leading
// space yields an empty target, which is refused.
INSTANTIATE_TEST_SUITE_P(
	Names, HeaderCheck,
	testing::Values(HeaderCase{"target and version", "DUZIVAZOD 2.4.1 build 7", true, 0},
			HeaderCase{"target only, no space", "DUZIVAZOD", true, 0},
			HeaderCase{"no target at all", "anything-without-space", true, 0},
			HeaderCase{"wrong CRC is only a warning", "DUZIVAZOD 1", false, 0},
			HeaderCase{"lower case target", "duzivazod 1.0", true, 15},
			HeaderCase{"one more letter", "DUZIVAZODX 1.0", true, 15},
			HeaderCase{"prefix of the target", "DUZIVAZO 1.0", true, 15},
			HeaderCase{"leading space: empty target", " DUZIVAZOD", true, 15},
			// 32 bytes without NUL: the space search stops at the field end.
			HeaderCase{"full field", "DUZIVAZOD 0123456789012345678901", true, 0},
			HeaderCase{"full field, wrong", "XUZIVAZOD 0123456789012345678901", true, 15}));

TEST(Header, ShortHeaderCannotBeRead)
{
	// 63 bytes is one short of a header. The result is 1, not 15, which keeps a failed read apart
	// from a name that was read and refused.
	std::string h = header("DUZIVAZOD 1").substr(0, 63);
	int fd = memfd_with(h);
	EXPECT_EQ(uboot_image_skip_header(fd), 1);
	close(fd);
}

TEST(SizeTable, ReadsBigEndianWordsAndFailsShort)
{
	std::string s;
	// The largest 32-bit word must come back as 4294967295 and not as -1, since -1 is the failure
	// value. That is why the return type has to be wider than 32 bits.
	put_be32(s, 0xffffffffu);
	put_be32(s, 0x01020304u);
	// Half a word is left for the third call, which must fail and not return a partly filled
	// value.
	s += "ab";
	int fd = memfd_with(s);
	EXPECT_EQ(uboot_image_read_size(fd), 4294967295LL);
	EXPECT_EQ(uboot_image_read_size(fd), 0x01020304LL);
	EXPECT_EQ(uboot_image_read_size(fd), -1);
	close(fd);
}

// Container from a hand-made table: header, entries, then sig_bytes of signature.
std::string container(const std::vector<uint32_t> &entries, size_t sig_bytes)
{
	// No terminating zero is added to the table here: a caller that wants a complete table has to
	// put the 0 into entries itself.
	std::string s = header("DUZIVAZOD 1");
	for (uint32_t e : entries)
		put_be32(s, e);
	s.append(sig_bytes, 's');
	s += "PAYLOAD";
	return s;
}

// The first entry is the signature length, the next three are the part sizes, and a zero ends the
// table. sig_bytes is separate from the first entry so that a case can announce more signature
// than it stores.
struct TableCase {
	const char *what;
	std::vector<uint32_t> entries;
	size_t sig_bytes;
	int expect;
};

class Container : public testing::TestWithParam<TableCase> {};

TEST_P(Container, AcceptsOrRefusesBeforeAnyPayload)
{
	const auto &c = GetParam();
	int fd = memfd_with(container(c.entries, c.sig_bytes));
	long long sizes[3] = {0, 0, 0};
	unsigned char sig[IMAGE_SIGN_MAX];
	int sig_len = 0;
	EXPECT_EQ(image_read_container(fd, sizes, sig, &sig_len), c.expect) << c.what;
	// The outputs are compared only for an accepted container; after a refusal nothing is expected
	// of them.
	if (c.expect == 0) {
		EXPECT_EQ(sig_len, int(c.entries[0]));
		EXPECT_EQ(sizes[0], c.entries[1]);
		EXPECT_EQ(sizes[1], c.entries[2]);
		EXPECT_EQ(sizes[2], c.entries[3]);
		char next[7];
		ASSERT_EQ(read(fd, next, 7), 7);
		EXPECT_EQ(std::string(next, 7), "PAYLOAD") << "positioned at the first payload byte";
	}
	close(fd);
}

// In the cut cases the seven marker bytes follow the table directly. They supply one more non-zero
// word and a piece of three bytes, so the reader finds no terminating zero. In the short signature
// case 100 bytes and the marker make 107, still below the announced 512.
INSTANTIATE_TEST_SUITE_P(
	Tables, Container,
	testing::Values(TableCase{"plain", {256, 10, 20, 30, 0}, 256, 0},
			TableCase{"512-byte signature", {512, 1, 2, 3, 0}, 512, 0},
			TableCase{"513-byte signature", {513, 1, 2, 3, 0}, 513, 15},
			TableCase{"no signature", {0, 1, 2, 3, 0}, 0, 15},
			TableCase{"no script", {512, 0, 2, 3, 0}, 512, 15},
			TableCase{"no kernel", {512, 1, 0, 3, 0}, 512, 15},
			TableCase{"no rootfs", {512, 1, 2, 0}, 512, 15},
			TableCase{"extra entries ignored", {512, 1, 2, 3, 77, 88, 0}, 512, 0},
			TableCase{"cut after entry 0", {512}, 0, 15},
			TableCase{"cut after entry 3", {512, 1, 2, 3}, 0, 15},
			TableCase{"cut in the extras", {512, 1, 2, 3, 9}, 0, 15},
			TableCase{"signature short", {512, 1, 2, 3, 0}, 100, 15}));

TEST(Container, TableCutInsideAWordFails)
{
	std::string s = container({512, 1, 2}, 0);
	// The container is 64 + 12 + 7 = 83 bytes long; cutting 9 leaves 74, so the third word has two
	// of its four bytes.
	s.resize(s.size() - 7 - 2);  // drop the payload marker and half of the kernel size
	int fd = memfd_with(s);
	long long sizes[3];
	unsigned char sig[IMAGE_SIGN_MAX];
	int sig_len;
	EXPECT_EQ(image_read_container(fd, sizes, sig, &sig_len), 15);
	close(fd);
}

// Standard input may be a pipe or a socket: the container must survive any
// split of its fixed-size fields over several reads.
struct StreamCase {
	const char *what;
	bool socket;
	std::vector<size_t> first;	// the first pieces
	size_t then;			// the pieces after them (0: the rest at once)
};

class ContainerStream : public testing::TestWithParam<StreamCase> {};

// A second thread writes the pieces while this one reads, because the reader has to meet a
// descriptor that holds only part of a field.
TEST_P(ContainerStream, FieldsSplitOverReadsAreCollected)
{
	const auto &c = GetParam();
	int fds[2];
	ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC), 0);
	const int rd = fds[0], wr = fds[1];
	const std::string data = container({300, 10, 20, 30, 77, 0}, 300);
	std::atomic<bool> stop{false};
	bool fed = false;
	std::thread feeder([&] {
		fed = dribble(wr, rd, data, c.first, c.then, &stop);
		// Closing the write end gives the reader an end of file, so a reader that wants more than
		// the container holds fails and does not block.
		close(wr);
	});
	long long sizes[3] = {0, 0, 0};
	unsigned char sig[IMAGE_SIGN_MAX];
	int sig_len = 0;
	int rc = image_read_container(rd, sizes, sig, &sig_len);
	char next[7] = {};
	// A plain read on a pipe or socket may return fewer than 7 bytes, so the marker is collected
	// with read_full. It is only tried after success, since otherwise the position in the stream
	// is unknown.
	ssize_t got = rc == 0 ? imgupdater::read_full(rd, reinterpret_cast<unsigned char *>(next), 7) : -1;
	// The flag is set before the join so that a feeder still at work can be told to end. rd is
	// closed only after the join because the feeder was given that descriptor too.
	stop = true;
	feeder.join();
	close(rd);
	EXPECT_EQ(rc, 0) << c.what;
	EXPECT_TRUE(fed) << c.what;
	EXPECT_EQ(sig_len, 300);
	EXPECT_EQ(sizes[0], 10);
	EXPECT_EQ(sizes[1], 20);
	EXPECT_EQ(sizes[2], 30);
	// The max turns a failed read of -1 into an empty string; converted directly, -1 would become
	// a huge length.
	EXPECT_EQ(std::string(next, size_t(std::max<ssize_t>(got, 0))), "PAYLOAD") << c.what;
}

// The socket pieces 30 and 34 add up to the 64-byte header. In the last case the header arrives
// whole, then 2 bytes of the first word, then its other 2 with 1 of the second, so words are split
// at changing places.
INSTANTIATE_TEST_SUITE_P(
	Pieces, ContainerStream,
	testing::Values(StreamCase{"pipe, one byte at a time", false, {}, 1},
			StreamCase{"socket, header in two pieces", true, {30, 34}, 0},
			StreamCase{"pipe, size entries split", false, {64, 2, 3, 5, 1}, 0}));

TEST(Signature, FamilyKeyVerifiesAndAnyChangedByteBreaksIt)
{
	// The signatures below are made with development keys, so with other built-in keys every check
	// would fail for a reason unrelated to the code under test.
	ASSERT_TRUE(IMGUPDATER_ALL_DEVKEYS) << "built-in keys are not the generated development keys";
	std::string data = pattern(100000, 1);
	std::string sig = sign(data, "duzivazod");
	ASSERT_EQ(sig.size(), 512u);

	// Runs one full verification: init, any number of updates, finish, then free, which is left to
	// the caller. It returns the code of verify_finish, or -1 if there was no state to work with.
	auto check = [&](const std::string &payload, size_t chunk) {
		upd_sign *s = verify_init(reinterpret_cast<const unsigned char *>(sig.data()), int(sig.size()));
		EXPECT_NE(s, nullptr);
		if (!s)
			return -1;
		// The last piece may be shorter: 100000 bytes in pieces of 7 end with one of 5.
		for (size_t off = 0; off < payload.size(); off += chunk)
			EXPECT_EQ(verify_update(s, payload.data() + off, std::min(chunk, payload.size() - off)), 0);
		int rc = verify_finish(s);
		free(s);
		return rc;
	};
	EXPECT_EQ(check(data, 4096), 0);
	EXPECT_EQ(check(data, 7), 0) << "chunking does not matter";
	std::string changed = data;
	// One flipped bit in the middle must be enough; the shortened payload below covers a missing
	// byte.
	changed[54321] ^= 1;
	EXPECT_EQ(check(changed, 4096), 16);
	EXPECT_EQ(check(data.substr(1), 4096), 16);
}

TEST(Signature, ForeignKeyFails)
{
	std::string data = pattern(1000, 2);
	std::string sig = sign(data, "other");
	upd_sign *s = verify_init(reinterpret_cast<const unsigned char *>(sig.data()), int(sig.size()));
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(verify_update(s, data.data(), data.size()), 0);
	// A signature by another key has a valid length and form, so init and update succeed and only
	// finish can tell, with 16.
	EXPECT_EQ(verify_finish(s), 16);
	free(s);
}

TEST(Signature, LengthAbove512IsRefused)
{
	// The buffer is larger than the refused length of 513, so the call stays inside it even if the
	// bytes were touched.
	unsigned char sig[600] = {};
	EXPECT_EQ(verify_init(sig, 513), nullptr);
	EXPECT_EQ(verify_init(sig, -1), nullptr);
	upd_sign *s = verify_init(sig, 512);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->siglen, 512u);
	// A legal length passes init whatever the bytes are; the content is judged in finish, here
	// without a single update before it.
	EXPECT_EQ(verify_finish(s), 16);
	free(s);
}

TEST(Keys, BuiltInKeysAreRsa4096SubjectPublicKeyInfo)
{
	for (const unsigned char *k : {kest_signkey_DUZIVAZOD, kest_signkey_NORLIX_PRODUCTION, kest_signkey_NORLIX_STAGING}) {
		// d2i_PUBKEY moves the pointer it is given past the bytes it parsed. The copy keeps k at
		// the start, so p - k is the length of the encoding.
		const unsigned char *p = k;
		EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, KEST_SIGNKEY_LEN);
		ASSERT_NE(key, nullptr);
		EXPECT_EQ(p - k, KEST_SIGNKEY_LEN) << "the DER fills the array exactly";
		EXPECT_EQ(EVP_PKEY_get_bits(key), 4096);
		EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
		EVP_PKEY_free(key);
	}
}

} // namespace
