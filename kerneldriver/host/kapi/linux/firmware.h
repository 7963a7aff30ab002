/* Host stand-in: files are served from the directory the test names. */
#ifndef HOSTK_LINUX_FIRMWARE_H
#define HOSTK_LINUX_FIRMWARE_H
#include <linux/types.h>
struct device;
struct firmware {
	size_t size;
	const u8 *data;
};
int request_firmware(const struct firmware **fw, const char *name, struct device *device);
void release_firmware(const struct firmware *fw);
#endif
