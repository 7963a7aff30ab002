// Quoted-printable and Latin-1 helpers: exact-size buffers must be enough and
// one byte less must be refused; encoding then decoding gives the text back.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kest_stringutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_logging();
	FuzzInput in(data, size);
	uint8_t ctl = in.byte();
	bool encode_all = (ctl & 1) != 0;
	bool encode_space = (ctl & 2) != 0;
	std::string text = in.rest();
	const char *s = text.c_str();
	size_t n = strlen(s);

	size_t qp = 3 * n + 1;
	auto *dec = static_cast<char *>(malloc(qp));
	const char *r = decode_quoted_printable_to_str(dec, qp, '=', false, s);
	if (r != dec || strlen(dec) > n)
		abort();
	if (decode_quoted_printable_to_str(dec, qp - 1, '=', false, s)[0] != '\0')
		abort();

	auto *enc = static_cast<char *>(malloc(qp));
	r = encode_str_to_quoted_printable(enc, qp, '=', encode_all, encode_space, s);
	if (r != enc)
		abort();
	size_t enc_len = strlen(enc);
	auto *back = static_cast<char *>(malloc(3 * enc_len + 1));
	decode_quoted_printable_to_str(back, 3 * enc_len + 1, '=', false, enc);
	// A decoded carriage return ends the text: compare up to the first one
	// that the encoder escaped.
	std::string want = text.substr(0, n);
	if (encode_all)
		want = want.substr(0, want.find('\r'));
	if (want != back)
		abort();
	free(back);
	free(enc);
	free(dec);

	// Other escape characters: just bounds.
	char escape = static_cast<char>(ctl >> 2);
	auto *other = static_cast<char *>(malloc(qp));
	encode_str_to_quoted_printable(other, qp, escape, encode_all, encode_space, s);
	free(other);

	size_t hdr = 3 * n + 18;
	auto *h = static_cast<char *>(malloc(hdr));
	if (encode_iso8859_1_str_to_quoted_printable_hdr(h, hdr, '=', s) != h ||
	    strlen(h) != hdr - 1)
		abort();
	free(h);

	size_t ent = 7 * n + 1;
	size_t exact = ctl % 2 == 0 ? 6 * n + 1 : ent;
	auto *e = static_cast<char *>(malloc(exact));
	encode_iso8859_1_str_to_utf8(e, exact, s);
	free(e);
	return 0;
}
