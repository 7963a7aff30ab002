/*
 * Kernel interface of the utility module "kest_utils": character device
 * nodes and seq_file proc entries grouped under a common directory
 * (/dev/<group>/<name>, /proc/<group>/<name>).
 *
 * The make functions return an opaque handle, or NULL on failure; the
 * remove functions take the address of the stored handle, clear it, and
 * accept a NULL handle.
 */
#ifndef KEST_UTILS_H
#define KEST_UTILS_H

#include <linux/fs.h>
#include <linux/version.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#include <linux/proc_fs.h>
typedef struct proc_ops kest_proc_ops_t;
#else
typedef struct file_operations kest_proc_ops_t;
#endif

struct kest_devnode;
struct kest_procdev;

/* The two numbers are reserved (callers pass 0, 0); each ioctl on the node
 * reaches fops->unlocked_ioctl. */
struct kest_devnode *make_devnode(int major, int minor, const char *group, const char *name,
				  const struct file_operations *fops);
void remove_devnode(struct kest_devnode **handle);

struct kest_procdev *make_seq_procdev(const char *group, const char *name,
				      const kest_proc_ops_t *proc_fops, void *data);
void remove_procdevice(struct kest_procdev **handle);

#endif
