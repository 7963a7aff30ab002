/*
 * Kernel interface of the logger module "kestlog".
 *
 * Callers ask kestlog_level_is_active() before formatting anything and
 * then record one line (no trailing newline) with kestlog_message(). The
 * category and level numbers are the ones the user-space logging client
 * uses, so one level table serves programs and modules alike.
 */
#ifndef KESTLOG_KERNEL_H
#define KESTLOG_KERNEL_H

#include <linux/types.h>

#define KESTLOG_K_CATEGORY_END 606	/* number of plain categories */

enum {
	LCE_DHSG = 130,
	LCE_KEYBOARD = 219,
};

enum {
	KESTLOG_LEVEL_NONE = 0,
	KESTLOG_LEVEL_ERROR = 1,
	KESTLOG_LEVEL_WARNING = 2,
	KESTLOG_LEVEL_INFO = 3,
	KESTLOG_LEVEL_DEBUG = 4,
	KESTLOG_LEVEL_EDEBUG = 5,
};

/*
 * The active level of every category (a level is recorded when it is at
 * most the category's). The drivers only pass its address; in the logger
 * module it is the level page the programs map, so one table serves both.
 */
struct kestlog_level_mem;
extern struct kestlog_level_mem kestlog_level_mem;

bool kestlog_level_is_active(struct kestlog_level_mem *mem, int category, int level);
void kestlog_message(int category, int level, u8 flags, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

#endif
