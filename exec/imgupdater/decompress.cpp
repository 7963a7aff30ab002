// Streaming gzip decompression for image parts.
#include "decompress.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kestlog.h"

#include "upd_log.h"

#include "fdio.h"

using imgupdater::read_full;
using imgupdater::unique_fd;

namespace {

constexpr unsigned char kId1 = 0x1f;
constexpr unsigned char kId2 = 0x8b;
constexpr unsigned char kDeflate = 8;
constexpr size_t kFixedHeader = 10;
constexpr size_t kPipeChunk = 16384;

// State of the descriptor form: a single instance, so one such
// decompression at a time (guarded by busy).
struct pipe_info {
	int in;
	int out;
};
pipe_info pipeinfo;
unsigned char inbuf[kPipeChunk];
unsigned char outbuf[kPipeChunk];
z_stream strm;
std::atomic<bool> busy{false};

// Returns the header length when buf[0..have) holds a complete header, or
// sets *need to the bytes still missing (never beyond the header's end).
// -1: not a deflate gzip member.
long scan_header(const unsigned char *buf, size_t have, size_t *need)
{
	*need = 0;
	if (have < kFixedHeader) {
		*need = kFixedHeader - have;
		return 0;
	}
	if (buf[0] != kId1 || buf[1] != kId2 || buf[2] != kDeflate)
		return -1;
	const unsigned flags = buf[3];
	size_t pos = kFixedHeader;
	if (flags & GZIP_FEXTRA) {
		if (have < pos + 2) {
			*need = pos + 2 - have;
			return 0;
		}
		size_t xlen = size_t(buf[pos]) | (size_t(buf[pos + 1]) << 8);
		pos += 2 + xlen;
		if (have < pos) {
			*need = pos - have;
			return 0;
		}
	}
	static constexpr unsigned kTextFields[2] = {GZIP_FNAME, GZIP_FCOMMENT};
	for (unsigned field : kTextFields) {
		if (!(flags & field))
			continue;
		const void *nul = pos < have ? memchr(buf + pos, 0, have - pos) : nullptr;
		if (!nul) {
			// Zero-terminated text: one byte at a time, so that nothing
			// after the header is consumed.
			*need = 1;
			return 0;
		}
		pos = size_t(static_cast<const unsigned char *>(nul) - buf) + 1;
	}
	if (flags & GZIP_FHCRC) {
		pos += 2;
		if (have < pos) {
			*need = pos - have;
			return 0;
		}
	}
	return long(pos);
}


bool write_full(int fd, const unsigned char *buf, size_t count)
{
	while (count > 0) {
		ssize_t n = write(fd, buf, count);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		buf += n;
		count -= size_t(n);
	}
	return true;
}

void *decompress_thread(void *arg)
{
	(void)arg;
	// A reader that gives up early closes the pipe; that must end this
	// thread with EPIPE, not the whole updater with SIGPIPE.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	const int in = pipeinfo.in;
	const int out = pipeinfo.out;
	for (;;) {
		ssize_t n = read(in, inbuf, sizeof(inbuf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			UPD_LOG(ERROR, "%s: Error on read: %d: %s", __func__, errno, strerror(errno));
			break;
		}
		if (n == 0)
			break;
		int zrc = Z_OK;
		const unsigned char *next = inbuf;
		bool failed = false;
		for (;;) {
			int produced = int(sizeof(outbuf));
			zrc = decompress(&strm, next, size_t(n), outbuf, &produced);
			next = nullptr;
			if (produced < 0) {
				failed = true;
				break;
			}
			if (produced == 0)
				break;
			if (!write_full(out, outbuf, size_t(produced))) {
				UPD_LOG(ERROR, "%s: Error on write", __func__);
				failed = true;
				break;
			}
			if (zrc == Z_STREAM_END)
				break;
		}
		if (failed || zrc == Z_STREAM_END)
			break;
	}
	inflateEnd(&strm);
	close(in);
	busy.store(false);
	close(out);
	return nullptr;
}

} // namespace

long gzip_header_need(const unsigned char *buf, size_t have)
{
	size_t need = 0;
	long len = scan_header(buf, have, &need);
	if (len < 0)
		return -1;
	if (need > 0)
		return long(need);
	return size_t(len) == have ? 0 : -1;
}

int read_gzip_header(int infile, unsigned char *buf, size_t buf_size)
{
	size_t have = 0;
	for (;;) {
		size_t need = 0;
		long len = scan_header(buf, have, &need);
		if (len < 0) {
			UPD_LOG(ERROR, "%s: Not in gzip format", __func__);
			return -1;
		}
		if (need == 0)
			return int(len);
		if (need > buf_size - have) {
			UPD_LOG(ERROR, "%s: gzip header longer than %zu bytes, refused", __func__, buf_size);
			return -1;
		}
		errno = 0;
		ssize_t n = read_full(infile, buf + have, need);
		if (n != ssize_t(need)) {
			int err = n < 0 ? errno : 0;
			UPD_LOG(ERROR, "%s: Error reading gzip header: %d: %s", __func__, err,
				err ? strerror(err) : "end of file");
			return -1;
		}
		have += need;
	}
}

int setup_decompress(z_stream *stream)
{
	memset(stream, 0, sizeof(*stream));
	// Negative window bits: raw deflate, the gzip wrapper is ours to parse.
	if (inflateInit2(stream, -15) != Z_OK) {
		UPD_LOG(ERROR, "%s: Error initializing zlib", __func__);
		return -1;
	}
	return 0;
}

int decompress(z_stream *stream, const unsigned char *in, size_t in_len, unsigned char *out,
	       int *out_len)
{
	if (in) {
		stream->next_in = const_cast<unsigned char *>(in);
		stream->avail_in = uInt(in_len);
	}
	stream->next_out = out;
	stream->avail_out = uInt(*out_len);
	int rc = inflate(stream, Z_NO_FLUSH);
	switch (rc) {
	case Z_NEED_DICT:
		rc = Z_DATA_ERROR;
		[[fallthrough]];
	case Z_DATA_ERROR:
	case Z_STREAM_ERROR:
	case Z_MEM_ERROR:
		UPD_LOG(ERROR, "%s: decompression error", __func__);
		*out_len = -1;
		return rc;
	default:
		*out_len -= int(stream->avail_out);
		return rc;
	}
}

int decompress_init(int infile)
{
	bool expected = false;
	if (!busy.compare_exchange_strong(expected, true)) {
		UPD_LOG(ERROR, "%s: a decompression is already running", __func__);
		return -1;
	}
	if (read_gzip_header(infile, inbuf, sizeof(inbuf)) < 0 || setup_decompress(&strm) < 0) {
		busy.store(false);
		return -1;
	}
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0) {
		UPD_LOG(ERROR, "%s: Error initializing pipe: %d: %s", __func__, errno, strerror(errno));
		inflateEnd(&strm);
		busy.store(false);
		return -1;
	}
	// The thread reads its own duplicate, so a caller closing infile (and
	// the number being reused) cannot make it read someone else's file.
	int in = fcntl(infile, F_DUPFD_CLOEXEC, 0);
	if (in < 0) {
		UPD_LOG(ERROR, "%s: Error initializing pipe: %d: %s", __func__, errno, strerror(errno));
		close(fds[0]);
		close(fds[1]);
		inflateEnd(&strm);
		busy.store(false);
		return -1;
	}
	pipeinfo.in = in;
	pipeinfo.out = fds[1];

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t tid;
	int rc = pthread_create(&tid, &attr, decompress_thread, nullptr);
	pthread_attr_destroy(&attr);
	if (rc != 0) {
		UPD_LOG(ERROR, "%s: Error createing thread: %d %s", __func__, rc, strerror(rc));
		close(in);
		close(fds[0]);
		close(fds[1]);
		inflateEnd(&strm);
		busy.store(false);
		return -1;
	}
	return fds[0];
}
