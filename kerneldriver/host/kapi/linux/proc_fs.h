/*
 * Fetches a proc entry's private pointer from its inode's i_private.
 */
#ifndef HOSTK_LINUX_PROC_FS_H
#define HOSTK_LINUX_PROC_FS_H
#include <linux/fs.h>
static inline void *PDE_DATA(const struct inode *inode)
{
	return inode->i_private;
}
#endif
