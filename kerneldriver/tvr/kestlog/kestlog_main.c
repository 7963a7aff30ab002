// SPDX-License-Identifier: GPL-2.0
/*
 * kestlog: the logger module's kernel side, reduced to what the drivers
 * need for the real-kernel build: the level table and one-line messages,
 * which go to the kernel log with their category and level.
 *
 * All categories start at the level given by the "level" parameter.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>

#include "kestlog_kernel.h"

static int level = KESTLOG_LEVEL_ERROR;
module_param(level, int, 0444);
MODULE_PARM_DESC(level, "active level of every category at load (0 none .. 5 extended debug)");

struct kestlog_level_mem kestlog_level_mem;
EXPORT_SYMBOL(kestlog_level_mem);

bool kestlog_level_is_active(struct kestlog_level_mem *mem, int category, int lvl)
{
	if (!mem || category < 0 || category >= KESTLOG_K_CATEGORY_END ||
	    lvl < KESTLOG_LEVEL_ERROR)
		return false;
	return lvl <= mem->level[category];
}
EXPORT_SYMBOL(kestlog_level_is_active);

void kestlog_message(int category, int lvl, u8 flags, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	switch (lvl) {
	case KESTLOG_LEVEL_ERROR:
		printk(KERN_ERR "kestlog[%d/%d] %pV\n", category, lvl, &vaf);
		break;
	case KESTLOG_LEVEL_WARNING:
		printk(KERN_WARNING "kestlog[%d/%d] %pV\n", category, lvl, &vaf);
		break;
	case KESTLOG_LEVEL_INFO:
		printk(KERN_INFO "kestlog[%d/%d] %pV\n", category, lvl, &vaf);
		break;
	default:
		printk(KERN_DEBUG "kestlog[%d/%d] %pV\n", category, lvl, &vaf);
		break;
	}
	va_end(args);
}
EXPORT_SYMBOL(kestlog_message);

static int __init kestlog_init(void)
{
	int i;

	if (level < KESTLOG_LEVEL_NONE || level > KESTLOG_LEVEL_EDEBUG)
		return -EINVAL;
	for (i = 0; i < KESTLOG_K_CATEGORY_END; i++)
		kestlog_level_mem.level[i] = level;
	return 0;
}

static void __exit kestlog_exit(void)
{
}

module_init(kestlog_init);
module_exit(kestlog_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kest logger (kernel side)");
