/*
 * Text files produced by a show callback: single_open() ties the callback and its data to an open
 * file, the callback emits text with seq_printf() and seq_puts(), seq_read() serves it to the
 * reader, and single_release() ends the use.
 */
#ifndef HOSTK_LINUX_SEQ_FILE_H
#define HOSTK_LINUX_SEQ_FILE_H
#include <linux/types.h>
#include <linux/fs.h>
struct seq_file {
	char *buf;
	size_t size;
	size_t count;
	int rendered;
	int (*show)(struct seq_file *, void *);
	void *private;
};
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_puts(struct seq_file *m, const char *s);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_release(struct inode *inode, struct file *file);
#endif
