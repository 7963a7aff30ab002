/*
 * Identity of a serio port for driver matching, with SERIO_ANY as wildcard.
 */
#ifndef HOSTK_LINUX_MOD_DEVICETABLE_H
#define HOSTK_LINUX_MOD_DEVICETABLE_H
#include <linux/types.h>

#define SERIO_ANY 0xff
struct serio_device_id {
	__u8 type;
	__u8 extra;
	__u8 id;
	__u8 proto;
};
#endif
