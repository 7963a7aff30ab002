/*
 * kest_storage: which removable storage a path lives on.
 * Logged in category LCE_SYSTEMTIME.
 */
#ifndef KEST_STORAGE_H
#define KEST_STORAGE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum storage_e {
	NO_STORAGE = -1,
	STORAGE_SD = 0,
	STORAGE_USB = 1
} storage_t;

/* Follows the symbolic link linkname (target of at most 50 characters, cut
 * at "/tessmar"), finds the first line of /proc/mounts that contains that
 * path and copies its device (first field) into deviceName (len bytes,
 * terminated; may be null). STORAGE_USB when the path contains "usb", else
 * STORAGE_SD; NO_STORAGE when the link, the path or the mount is missing. */
storage_t get_active_storage_type(const char *linkname, char *deviceName, int len);

#ifdef __cplusplus
}
#endif

#endif /* KEST_STORAGE_H */
