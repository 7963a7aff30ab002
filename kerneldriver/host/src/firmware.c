/*
 * request_firmware served from a directory the test chooses, with a count
 * of firmware blobs not yet released.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/firmware.h>

#include "hostk_core.h"

/* Serves request_firmware from files in one chosen directory: a load reads the whole file into a
   heap copy, release_firmware frees it, and F.firmware_live counts the copies in between. */
static struct {
	char fwdir[1024];
	int have_fwdir;
	size_t firmware_live;
} F;

void hostk_set_firmware_dir(const char *dir)
{
	F.have_fwdir = dir != NULL;
	if (dir)
		snprintf(F.fwdir, sizeof(F.fwdir), "%s", dir);
}

size_t hostk_firmware_live(void)
{
	return F.firmware_live;
}

int request_firmware(const struct firmware **fw, const char *name, struct device *device)
{
	char path[2048];
	struct firmware *f;
	u8 *data;
	FILE *fp;
	long n;

	hostk_check_may_sleep("request_firmware()");
	*fw = NULL;
	/* A name with a slash counts as not found, so a lookup stays out of subdirectories. */
	if (!F.have_fwdir || strchr(name, '/'))
		return -ENOENT;
	snprintf(path, sizeof(path), "%s/%s", F.fwdir, name);
	fp = fopen(path, "rb");
	if (!fp)
		return -ENOENT;
	if (fseek(fp, 0, SEEK_END) || (n = ftell(fp)) < 0 || fseek(fp, 0, SEEK_SET)) {
		fclose(fp);
		return -EIO;
	}
	f = calloc(1, sizeof(*f));
	/* An empty file still asks for one byte, so a NULL result means failure alone. */
	data = malloc(n ? (size_t)n : 1);
	if (!f || !data || fread(data, 1, (size_t)n, fp) != (size_t)n) {
		free(f);
		free(data);
		fclose(fp);
		return -EIO;
	}
	fclose(fp);
	f->size = (size_t)n;
	f->data = data;
	F.firmware_live++;
	*fw = f;
	return 0;
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	F.firmware_live--;
	free((void *)fw->data);
	free((void *)fw);
}

void hostk_firmware_reset(void)
{
	/* Forgets the directory and the count; blobs still held are not freed here. */
	memset(&F, 0, sizeof(F));
}
