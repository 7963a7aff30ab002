// Which removable storage a path lives on, from the symbolic link that points
// at the active medium and the kernel's mount table.
#include "kest_storage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "kestlog.h"

#define STORAGE_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSTEMTIME, (level), 0, __VA_ARGS__)

namespace {

constexpr size_t kLinkMax = 50;		// longest link target looked at
constexpr int kMountsLineMax = 99;	// characters of a /proc/mounts line
constexpr char kMounts[] = "/proc/mounts";

struct FileCloser {
	void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// The bounded copy of the string helpers, which live in a library above this
// one: at most size - 1 characters, always terminated.
void copy_bounded(char *dest, const char *src, int size)
{
	if (dest == nullptr || size < 1)
		return;
	size_t n = strnlen(src, static_cast<size_t>(size) - 1);
	memcpy(dest, src, n);
	dest[n] = '\0';
}

}  // namespace

extern "C" {

storage_t get_active_storage_type(const char *linkname, char *deviceName, int len)
{
	if (linkname == nullptr) {
		STORAGE_LOG(KESTLOG_LEVEL_ERROR, "%s: kein linkname", __func__);
		return NO_STORAGE;
	}
	char target[kLinkMax + 1];
	ssize_t n = readlink(linkname, target, kLinkMax);
	if (n < 0)
		return NO_STORAGE;
	target[n] = '\0';
	STORAGE_LOG(KESTLOG_LEVEL_DEBUG, "%s: Symlink %s -> %s", __func__, linkname, target);

	if (char *cut = strstr(target, "/tessmar"))
		*cut = '\0';
	if (strchr(target, '/') == nullptr)
		return NO_STORAGE;
	STORAGE_LOG(KESTLOG_LEVEL_DEBUG, "%s: Looking for %s", __func__, target);

	unique_file mounts(fopen(kMounts, "re"));
	if (!mounts)
		return NO_STORAGE;
	STORAGE_LOG(KESTLOG_LEVEL_EDEBUG, "%s: /proc/mounts:", __func__);

	char line[kMountsLineMax + 1];
	bool found = false;
	while (fgets(line, sizeof(line), mounts.get()) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		STORAGE_LOG(KESTLOG_LEVEL_EDEBUG, "%s: %s", __func__, line);
		if (strstr(line, target) != nullptr) {
			found = true;
			break;
		}
	}
	if (!found)
		return NO_STORAGE;
	line[strcspn(line, " \t")] = '\0';
	STORAGE_LOG(KESTLOG_LEVEL_DEBUG, "%s: Device: %s", __func__, line);
	copy_bounded(deviceName, line, len);
	return strstr(target, "usb") != nullptr ? STORAGE_USB : STORAGE_SD;
}

}  // extern "C"
