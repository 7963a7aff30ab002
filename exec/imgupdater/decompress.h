/*
 * decompress: gzip members (RFC 1952) inflated while they stream.
 *
 * The header is parsed by hand, byte-exact, so that afterwards the input sits
 * on the first byte of deflate data and the header bytes can be hashed. The
 * trailer is never read: integrity is the image signature's business.
 *
 * In-line form: read_gzip_header, setup_decompress, then decompress chunk by
 * chunk. Descriptor form: decompress_init starts a thread and returns a pipe
 * that delivers the inflated bytes (one such decompression at a time).
 */
#ifndef IMGUPDATER_DECOMPRESS_H
#define IMGUPDATER_DECOMPRESS_H

#include <stddef.h>
#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GZIP_FHCRC 0x02
#define GZIP_FEXTRA 0x04
#define GZIP_FNAME 0x08
#define GZIP_FCOMMENT 0x10

/* Pure header decoder. Given the first have bytes of a stream, returns how
 * many more bytes are needed before it can tell more (never reading past the
 * header's end), 0 when buf[0..have) is exactly one complete header, or -1
 * when the bytes are not a deflate gzip header (or go on past its end). */
[[nodiscard]] long gzip_header_need(const unsigned char *buf, size_t have);

/* Reads the complete header from infile into buf (buf_size bytes) and returns
 * its length, or -1: not gzip, short read, or a header longer than buf_size
 * (refused; the buffer is never overrun). */
[[nodiscard]] int read_gzip_header(int infile, unsigned char *buf, size_t buf_size);

/* Clears stream and prepares it for raw deflate. 0, or -1 (logged). */
[[nodiscard]] int setup_decompress(z_stream *stream);

/* One inflate step. in != null: in_len bytes become the new input; in == null:
 * continue with pending input. *out_len: space at out on entry, bytes produced
 * on return, -1 on a decompression error (logged). Returns the zlib result;
 * Z_STREAM_END (1) when the deflate stream is complete. */
int decompress(z_stream *stream, const unsigned char *in, size_t in_len, unsigned char *out,
	       int *out_len);

/* Starts the descriptor form on infile (which the caller must not read while
 * it runs; the thread works on a duplicate, so closing infile is safe).
 * Returns the reading end of a pipe delivering the inflated bytes until end
 * of file, or -1. */
[[nodiscard]] int decompress_init(int infile);

#ifdef __cplusplus
}
#endif

#endif /* IMGUPDATER_DECOMPRESS_H */
