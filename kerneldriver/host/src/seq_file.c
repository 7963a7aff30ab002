/*
 * seq_file with single_open: the show callback renders the whole text on
 * the first read, later reads page through it at the file position.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "hostk_core.h"

/* Collects a show callback's output in one growing buffer per open file and serves reads from it.
   single_open attaches zeroed state, the first successful show call fills the buffer through
   seq_printf, and single_release frees both. Seeking back rereads the same text without rendering
   it again. */
int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(NULL, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return n;
	/* One byte more is needed for the terminator, which count leaves out so that the next append
	   overwrites it. From an empty buffer, n = 5 needs 6 bytes and allocates 12. */
	if (m->count + (size_t)n + 1 > m->size) {
		size_t size = (m->count + (size_t)n + 1) * 2;
		char *b = realloc(m->buf, size);

		if (!b)
			abort();
		m->buf = b;
		m->size = size;
	}
	va_start(ap, fmt);
	vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
	va_end(ap);
	m->count += (size_t)n;
	return 0;
}

int seq_puts(struct seq_file *m, const char *s)
{
	return seq_printf(m, "%s", s);
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_file *m = kzalloc(sizeof(*m), GFP_KERNEL);

	if (!m)
		return -ENOMEM;
	m->show = show;
	m->private = data;
	file->private_data = m;
	return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = file->private_data;
	size_t n;

	if (!m->rendered) {
		int err = m->show(m, m->private);

		if (err)
			return err;
		m->rendered = 1;
	}
	if ((size_t)*ppos >= m->count)
		return 0;
	/* At position 90 of 100, a 4096-byte read returns 10 and the next returns 0. */
	n = min(size, m->count - (size_t)*ppos);
	if (copy_to_user(buf, m->buf + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	if (whence != SEEK_SET || offset < 0)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

int single_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;

	if (m) {
		/* The buffer came from realloc, not kmalloc, so kfree would reject it. */
		free(m->buf);
		kfree(m);
	}
	file->private_data = NULL;
	return 0;
}

