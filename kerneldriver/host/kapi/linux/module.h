/*
 * Host stand-in for <linux/module.h>. module_init/module_exit give each
 * module a pair of entry points named after KBUILD_MODNAME_ID, which the
 * tests call as "insmod" and "rmmod".
 */
#ifndef HOSTK_LINUX_MODULE_H
#define HOSTK_LINUX_MODULE_H
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/mod_devicetable.h>

struct module {
	int unused;
};
#define THIS_MODULE ((struct module *)0)

#define HOSTK_CAT2(a, b) a##b
#define HOSTK_CAT(a, b) HOSTK_CAT2(a, b)
#define module_init(fn) \
	int HOSTK_CAT(hostk_insmod_, KBUILD_MODNAME_ID)(void); \
	int HOSTK_CAT(hostk_insmod_, KBUILD_MODNAME_ID)(void) { return fn(); }
#define module_exit(fn) \
	void HOSTK_CAT(hostk_rmmod_, KBUILD_MODNAME_ID)(void); \
	void HOSTK_CAT(hostk_rmmod_, KBUILD_MODNAME_ID)(void) { fn(); }

#define MODULE_LICENSE(s)
#define MODULE_AUTHOR(s)
#define MODULE_DESCRIPTION(s)
#define MODULE_ALIAS(s)
#define MODULE_VERSION(s)
#define MODULE_SOFTDEP(s)
#define MODULE_INFO(t, s)
#define MODULE_DEVICE_TABLE(type, name)
#endif
