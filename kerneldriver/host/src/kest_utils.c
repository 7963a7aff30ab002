/*
 * The utility module's services as the drivers see them: device nodes
 * under /dev/<group>/ and seq_file entries under /proc/<group>/, and the
 * test's side of them (ioctl on a node, reading an entry).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/fs.h>

#include "kest_utils.h"

#include "hostk_core.h"

/* Holds device nodes and proc entries in one list and lets a test act on them as user space would.
   The drivers' make and remove calls go through node_add() and node_remove(), and the opaque
   handles they get are pointers to these entries. hostk_devnode_ioctl() and hostk_proc_read() find
   an entry by group and name and call straight into the driver's file operations. A handle is
   valid until its removal or the reset, which frees all entries. */
struct devnode_entry {
	char group[32];
	char name[64];
	const struct file_operations *fops;
	void *data;
	/* Part of the lookup key: a device node and a proc entry may share group and name. */
	int is_proc;
	struct devnode_entry *next;
};

static struct {
	struct devnode_entry *nodes;
	struct hostk_injector fail_devnode, fail_procdev;
} U;

static struct devnode_entry *node_find(const char *group, const char *name, int is_proc)
{
	struct devnode_entry *e;

	for (e = U.nodes; e; e = e->next)
		if (e->is_proc == is_proc && !strcmp(e->group, group) && !strcmp(e->name, name))
			return e;
	return NULL;
}

/* Returns NULL both for a duplicate and for failed allocation, so the make functions report either
   in the same way. */
static struct devnode_entry *node_add(const char *group, const char *name,
				      const struct file_operations *fops, void *data, int is_proc)
{
	struct devnode_entry *e;

	if (node_find(group, name, is_proc))
		return NULL;
	e = calloc(1, sizeof(*e));
	if (!e)
		return NULL;
	snprintf(e->group, sizeof(e->group), "%s", group);
	snprintf(e->name, sizeof(e->name), "%s", name);
	/* Operations and data are kept as pointers and must outlive the entry. */
	e->fops = fops;
	e->data = data;
	e->is_proc = is_proc;
	e->next = U.nodes;
	U.nodes = e;
	return e;
}

static void node_remove(struct devnode_entry *n)
{
	struct devnode_entry **pp;

	for (pp = &U.nodes; *pp; pp = &(*pp)->next) {
		/* The handle is compared by address before any access through it, so one that is not on
		   the list is reported without being dereferenced. */
		if (*pp == n) {
			*pp = n->next;
			free(n);
			return;
		}
	}
	hostk_report_violation("removing a device node or proc entry that does not exist");
}

void hostk_fail_make_devnode(int skip, int count)
{
	hostk_inject_set(&U.fail_devnode, skip, count);
}

void hostk_fail_make_procdev(int skip, int count)
{
	hostk_inject_set(&U.fail_procdev, skip, count);
}

struct kest_devnode *make_devnode(int major, int minor, const char *group, const char *name,
				  const struct file_operations *fops)
{
	hostk_check_may_sleep("make_devnode()");
	if (hostk_inject(&U.fail_devnode))
		return NULL;
	return (struct kest_devnode *)node_add(group, name, fops, NULL, 0);
}

/* Takes the address of the handle in order to clear it, which makes a second removal through the
   same variable do nothing. */
void remove_devnode(struct kest_devnode **handle)
{
	if (!handle || !*handle)
		return;
	node_remove((struct devnode_entry *)*handle);
	*handle = NULL;
}

struct kest_procdev *make_seq_procdev(const char *group, const char *name,
				      const kest_proc_ops_t *proc_fops, void *data)
{
	hostk_check_may_sleep("make_seq_procdev()");
	if (hostk_inject(&U.fail_procdev))
		return NULL;
	return (struct kest_procdev *)node_add(group, name, proc_fops, data, 1);
}

void remove_procdevice(struct kest_procdev **handle)
{
	if (!handle || !*handle)
		return;
	node_remove((struct devnode_entry *)*handle);
	*handle = NULL;
}

int hostk_devnode_exists(const char *group, const char *name)
{
	return node_find(group, name, 0) != NULL;
}

long hostk_devnode_ioctl(const char *group, const char *name, unsigned int cmd, void *arg)
{
	struct devnode_entry *e = node_find(group, name, 0);
	struct file f = { 0 };
	long r;

	if (!e)
		return -ENOENT;
	if (!e->fops->unlocked_ioctl)
		return -ENOTTY;
	/* The handler gets a zeroed struct file, as open is not called first. */
	r = e->fops->unlocked_ioctl(&f, cmd, (unsigned long)arg);
	/* Work queued by the handler runs before the return, so the test sees its effects, unless the
	   event loop is active and will run it. */
	hostk_run_work_outside_loop();
	return r;
}

/* Returns an allocated string that the caller frees. NULL means no such entry or a failed open; an
   entry that prints nothing gives an empty string. */
char *hostk_proc_read(const char *group, const char *name)
{
	struct devnode_entry *e = node_find(group, name, 1);
	struct inode ino = { 0 };
	struct file f = { 0 };
	char *text = NULL, chunk[64];
	size_t len = 0;
	ssize_t n;

	if (!e)
		return NULL;
	/* This is how the data given to make_seq_procdev() reaches the driver's open. */
	ino.i_private = e->data;
	if (e->fops->open && e->fops->open(&ino, &f))
		return NULL;
	/* Small reads, as cat does with a tiny buffer: offsets must hold. */
	while ((n = e->fops->read(&f, chunk, sizeof(chunk), &f.f_pos)) > 0) {
		/* The extra byte leaves room for the terminator. If read fills the chunk when it can, 150
		   bytes arrive as 64, 64 and 22, and the next read's 0 ends the loop; a negative result
		   ends it too, keeping the text so far. */
		char *t = realloc(text, len + (size_t)n + 1);

		if (!t)
			abort();
		text = t;
		memcpy(text + len, chunk, (size_t)n);
		len += (size_t)n;
	}
	if (e->fops->release)
		e->fops->release(&ino, &f);
	if (!text)
		text = calloc(1, 1);
	else
		text[len] = '\0';
	return text;
}

void hostk_kest_utils_reset(void)
{
	struct devnode_entry *e, *en;

	for (e = U.nodes; e; e = en) {
		en = e->next;
		free(e);
	}
	memset(&U, 0, sizeof(U));
}
