/*
 * Descriptor helpers shared by the updater's units.
 */
#ifndef IMGUPDATER_FDIO_H
#define IMGUPDATER_FDIO_H

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace imgupdater {

/* Owns a descriptor; closes it on every return path. */
class unique_fd {
public:
	explicit unique_fd(int fd) : fd_(fd) {}
	~unique_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

/* Reads until count bytes have arrived, the end of the input or an error
 * other than an interrupted call. A pipe or terminal hands out short pieces
 * long before its end; taking a short read for the end would cut an image
 * part or the boot loader short. Returns the bytes read, or -1 with errno. */
inline ssize_t read_full(int fd, unsigned char *buf, size_t count)
{
	size_t got = 0;
	while (got < count) {
		ssize_t n = read(fd, buf + got, count - got);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(got);
}

}  // namespace imgupdater

#endif
