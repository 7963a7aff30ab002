// SPDX-License-Identifier: GPL-2.0
/*
 * kest_utils: device nodes and proc entries grouped per product area.
 *
 * A node is a misc device whose node name "<group>/<name>" makes devtmpfs
 * create /dev/<group>/<name>; the two numeric arguments are reserved. Proc
 * entries live in /proc/<group>/, a directory created with its first entry
 * and removed with its last.
 */
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kest_utils.h"

// Gives other modules device nodes and read-only proc entries as heap handles. The proc side keeps
// one list of directories, each counting the entries in it; kest_utils_lock guards list and
// counts, so creation and removal both hold it around the get and put calls. The device side
// shares no state and takes no lock. The remove functions free the handle and clear the caller's
// pointer, so repeating the call on the same variable does nothing.
struct kest_devnode {
	struct miscdevice misc;
	char name[64];
	char nodename[96];
};

struct kest_procgroup {
	struct list_head node;
	struct proc_dir_entry *dir;
	int users;
	char name[32];
};

struct kest_procdev {
	struct proc_dir_entry *pde;
	struct kest_procgroup *group;
};

static DEFINE_MUTEX(kest_utils_lock);
static LIST_HEAD(kest_procgroups);

struct kest_devnode *make_devnode(int major, int minor, const char *group, const char *name,
				  const struct file_operations *fops)
{
	struct kest_devnode *d;

	if (!group || !name || !fops)
		return NULL;
	d = kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return NULL;
	snprintf(d->name, sizeof(d->name), "%s", name);
	snprintf(d->nodename, sizeof(d->nodename), "%s/%s", group, name);
	d->misc.minor = MISC_DYNAMIC_MINOR;
	// The misc core works with these pointers, not copies, so both strings live in the handle and
	// must last until misc_deregister() has returned.
	d->misc.name = d->name;
	d->misc.nodename = d->nodename;
	d->misc.fops = fops;
	if (misc_register(&d->misc)) {
		kfree(d);
		return NULL;
	}
	return d;
}
EXPORT_SYMBOL(make_devnode);

void remove_devnode(struct kest_devnode **handle)
{
	if (!handle || !*handle)
		return;
	misc_deregister(&(*handle)->misc);
	kfree(*handle);
	*handle = NULL;
}
EXPORT_SYMBOL(remove_devnode);

static struct kest_procgroup *kest_procgroup_get(const char *name)
{
	struct kest_procgroup *g;

	list_for_each_entry(g, &kest_procgroups, node) {
		if (!strcmp(g->name, name)) {
			g->users++;
			return g;
		}
	}
	g = kzalloc(sizeof(*g), GFP_KERNEL);
	if (!g)
		return NULL;
	snprintf(g->name, sizeof(g->name), "%s", name);
	g->dir = proc_mkdir(g->name, NULL);
	if (!g->dir) {
		kfree(g);
		return NULL;
	}
	g->users = 1;
	list_add_tail(&g->node, &kest_procgroups);
	return g;
}

// Call with kest_utils_lock held; g may be freed on return.
static void kest_procgroup_put(struct kest_procgroup *g)
{
	if (--g->users)
		return;
	list_del(&g->node);
	proc_remove(g->dir);
	kfree(g);
}

struct kest_procdev *make_seq_procdev(const char *group, const char *name,
				      const kest_proc_ops_t *proc_fops, void *data)
{
	struct kest_procdev *p;

	if (!group || !name || !proc_fops)
		return NULL;
	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return NULL;
	mutex_lock(&kest_utils_lock);
	p->group = kest_procgroup_get(group);
	if (p->group) {
		p->pde = proc_create_data(name, 0444, p->group->dir, proc_fops, data);
		// Dropping the reference just taken also removes the directory if this was to be its first
		// entry.
		if (!p->pde)
			kest_procgroup_put(p->group);
	}
	mutex_unlock(&kest_utils_lock);
	if (!p->group || !p->pde) {
		kfree(p);
		return NULL;
	}
	return p;
}
EXPORT_SYMBOL(make_seq_procdev);

void remove_procdevice(struct kest_procdev **handle)
{
	struct kest_procdev *p;

	if (!handle || !*handle)
		return;
	p = *handle;
	// The entry goes before the reference: the put may remove the whole directory, and p->pde
	// would then be stale.
	proc_remove(p->pde);
	mutex_lock(&kest_utils_lock);
	kest_procgroup_put(p->group);
	mutex_unlock(&kest_utils_lock);
	kfree(p);
	*handle = NULL;
}
EXPORT_SYMBOL(remove_procdevice);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kest device node and proc entry helpers");
