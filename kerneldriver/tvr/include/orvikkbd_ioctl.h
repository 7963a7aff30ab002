/*
 * ioctl interface of the keyboard driver's device node /dev/kest/keyboards.
 * Shared with user space. On the 32-bit boards the record is 164 bytes,
 * which the command numbers carry.
 */
#ifndef ORVIKKBD_IOCTL_H
#define ORVIKKBD_IOCTL_H

#include <linux/types.h>
#include <linux/ioctl.h>

#ifndef __user
#define __user
#endif

struct orvikkbd_ioctl_modinfo {
	__u32 address;
	__u32 status;
	__u32 pwr_state;
	__u8 hw_rev;
	__u8 hw_type;
	char serial[27];
	__u8 fw_version[4];
	__u8 bl_version[4];
	__u8 prox_chip;
	__u8 prox_revid;
	__u8 prox_seqid;
} __attribute__((packed));

struct orvikkbd_ioctl_data {
	/* "mb", "ttymxc1", "ttymxc2" or "ttyO1", in the caller's memory */
	const char __user *device;
	union {
		struct {
			__u32 count;
			struct orvikkbd_ioctl_modinfo modules[3];
		};
		int brightness[5];	/* set matrix brightness */
	};
};

#define ORVIKKBD_IOC_TYPE 'y'
#define ORVIKKBD_IOC_READ_MODINFO _IOR(ORVIKKBD_IOC_TYPE, 0, struct orvikkbd_ioctl_data)
#define ORVIKKBD_IOC_RESET_LINE _IOW(ORVIKKBD_IOC_TYPE, 1, struct orvikkbd_ioctl_data)
#define ORVIKKBD_IOC_SET_BRIGHTNESS _IOW(ORVIKKBD_IOC_TYPE, 2, struct orvikkbd_ioctl_data)

#endif
