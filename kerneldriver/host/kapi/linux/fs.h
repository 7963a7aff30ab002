/*
 * Reduced file objects and the table of callbacks through which a driver serves opens, reads,
 * writes and ioctls.
 */
#ifndef HOSTK_LINUX_FS_H
#define HOSTK_LINUX_FS_H
#include <linux/types.h>
#include <sys/types.h>
struct module;
struct inode {
	void *i_private;
};
struct file {
	void *private_data;
	loff_t f_pos;
};
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	/* The last argument is a number or a user-space address, depending on the command. */
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};
#endif
