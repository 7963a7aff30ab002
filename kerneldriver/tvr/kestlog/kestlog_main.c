// SPDX-License-Identifier: GPL-2.0
/*
 * kestlog: the logger module. One table of active levels serves programs
 * and modules alike: it is a page the programs map from /dev/kest/logger
 * (and may write, which is how a level is changed), and the one the
 * modules' kestlog_level_is_active() reads. Lines from the modules
 * (kestlog_message) and from the programs (the write request on the
 * device) go to the kernel log with their category and level.
 *
 * All categories start at the level given by the "level" parameter.
 */
#include <linux/kernel.h>
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "kestlog_kernel.h"

static int level = KESTLOG_LEVEL_ERROR;
module_param(level, int, 0444);
MODULE_PARM_DESC(level, "active level of every category at load (0 none .. 5 extended debug)");

/* The page as the programs map it: ids the client checks, then the map. */
#define KESTLOG_PAGE_LAYOUT_ID 0x19068201u
#define KESTLOG_CATEGORY_LAYOUT_ID 0x5BFFCA1Fu
#define KESTLOG_CATEGORY_OTHER 604	/* holds the level of unset categories */
#define KESTLOG_CATEGORY_ALL_END 615	/* plain, group and event categories */

struct kestlog_level_page {
	u32 layout_id;
	u32 category_layout_id;
	s32 map[KESTLOG_K_CATEGORY_END];
};

struct kestlog_level_mem {
	struct kestlog_level_page *page;
};

struct kestlog_level_mem kestlog_level_mem;
EXPORT_SYMBOL(kestlog_level_mem);

/* One line from a program: a 36-byte header, then the text. The fields
 * are 32-bit on every ABI, so 32-bit programs hand the same record. */
struct kestlog_record {
	s32 tv_sec;
	s32 tv_nsec;
	s32 syslog_priority;
	s32 category;
	s32 level;
	s32 pid;
	u32 seqno;
	u8 flags;
	u8 pad[3];
	u32 string_len;
};
#define KESTLOG_RECORD_MAX 900		/* the client's message buffer */
#define KESTLOG_TEXT_MAX (KESTLOG_RECORD_MAX - sizeof(struct kestlog_record) - 1)
#define KESTLOG_FLAG_TRUNCATED 0x01
#define KESTLOG_FLAG_SEQNO 0x08
#define KESTLOG_IOC_WRITE _IOW(0xA4, 0, __u32)

bool kestlog_level_is_active(struct kestlog_level_mem *mem, int category, int lvl)
{
	const struct kestlog_level_page *p;
	int active;

	if (!mem || !mem->page || category < 0 || category >= KESTLOG_K_CATEGORY_END ||
	    lvl < KESTLOG_LEVEL_ERROR || lvl > KESTLOG_LEVEL_EDEBUG)
		return false;
	p = mem->page;
	/* Programs write the page at any time: read each entry once. */
	active = READ_ONCE(p->map[category]);
	if (active == KESTLOG_LEVEL_NONE)
		active = READ_ONCE(p->map[KESTLOG_CATEGORY_OTHER]);
	return lvl <= active;
}
EXPORT_SYMBOL(kestlog_level_is_active);

static void kestlog_print(int lvl, const char *fmt, ...) __printf(2, 3);

static void kestlog_print(int lvl, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	switch (lvl) {
	case KESTLOG_LEVEL_ERROR:
		printk(KERN_ERR "%pV\n", &vaf);
		break;
	case KESTLOG_LEVEL_WARNING:
		printk(KERN_WARNING "%pV\n", &vaf);
		break;
	case KESTLOG_LEVEL_INFO:
		printk(KERN_INFO "%pV\n", &vaf);
		break;
	default:
		printk(KERN_DEBUG "%pV\n", &vaf);
		break;
	}
	va_end(args);
}

void kestlog_message(int category, int lvl, u8 flags, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	kestlog_print(lvl, "kestlog[%d/%d] %pV", category, lvl, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(kestlog_message);

/* ---- the device ------------------------------------------------------------- */

/*
 * One line from a program. The client leaves time, thread id and sequence
 * number to the logger; the kernel log stamps the time, the writer is the
 * current thread. A text with newlines becomes one log line per piece.
 */
static long kestlog_write_record(const void __user *arg)
{
	struct kestlog_record r;
	char *text, *piece, *nl;
	char seq[16] = "";
	long ret = 0;

	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.string_len > KESTLOG_TEXT_MAX || r.category < 0 ||
	    r.category >= KESTLOG_CATEGORY_ALL_END || r.level < KESTLOG_LEVEL_NONE ||
	    r.level > KESTLOG_LEVEL_EDEBUG)
		return -EINVAL;
	text = kmalloc(r.string_len + 1, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, (const char __user *)arg + sizeof(r), r.string_len)) {
		ret = -EFAULT;
		goto out;
	}
	text[r.string_len] = '\0';
	if (r.flags & KESTLOG_FLAG_SEQNO)
		snprintf(seq, sizeof(seq), "/%05u", r.seqno);

	for (piece = text; piece; piece = nl) {
		nl = strchr(piece, '\n');
		if (nl)
			*nl++ = '\0';
		kestlog_print(r.level, "kestlog[%d/%d] %s[%d%s]: %s%s", r.category, r.level,
			      current->comm, task_pid_nr(current), seq, piece,
			      !nl && (r.flags & KESTLOG_FLAG_TRUNCATED) ? "[...]" : "");
	}
out:
	kfree(text);
	return ret;
}

static long kestlog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != KESTLOG_IOC_WRITE)
		return -ENOTTY;
	return kestlog_write_record((const void __user *)arg);
}

#ifdef CONFIG_COMPAT
static long kestlog_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != KESTLOG_IOC_WRITE)
		return -ENOTTY;
	return kestlog_write_record(compat_ptr(arg));
}
#endif

/* The level page: only shared (a private copy would change no level), only
 * the one page from offset 0. */
static int kestlog_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_SHARED) || vma->vm_pgoff != 0 ||
	    vma->vm_end - vma->vm_start > PAGE_SIZE)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(kestlog_level_mem.page)),
			       vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

/* A mapping holds the file, and the file this module: the page cannot go
 * while a program still maps it. */
static const struct file_operations kestlog_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kestlog_ioctl,
#ifdef CONFIG_COMPAT
	.compat_ioctl = kestlog_compat_ioctl,
#endif
	.mmap = kestlog_mmap,
};

static struct miscdevice kestlog_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "logger",
	.nodename = "kest/logger",
	.fops = &kestlog_fops,
};

static int __init kestlog_init(void)
{
	struct kestlog_level_page *p;
	int i, err;

	BUILD_BUG_ON(sizeof(struct kestlog_record) != 36);
	BUILD_BUG_ON(sizeof(struct kestlog_level_page) != 2432);
	if (level < KESTLOG_LEVEL_NONE || level > KESTLOG_LEVEL_EDEBUG)
		return -EINVAL;
	p = (struct kestlog_level_page *)get_zeroed_page(GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->layout_id = KESTLOG_PAGE_LAYOUT_ID;
	p->category_layout_id = KESTLOG_CATEGORY_LAYOUT_ID;
	for (i = 0; i < KESTLOG_K_CATEGORY_END; i++)
		p->map[i] = level;
	kestlog_level_mem.page = p;

	err = misc_register(&kestlog_dev);
	if (err) {
		kestlog_level_mem.page = NULL;
		free_page((unsigned long)p);
	}
	return err;
}

static void __exit kestlog_exit(void)
{
	misc_deregister(&kestlog_dev);
	free_page((unsigned long)kestlog_level_mem.page);
	kestlog_level_mem.page = NULL;
}

module_init(kestlog_init);
module_exit(kestlog_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kest logger");
