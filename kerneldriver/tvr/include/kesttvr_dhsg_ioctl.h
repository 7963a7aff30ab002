/*
 * ioctl interface of the headset driver's device node /dev/kest/dhsg.
 * Shared with user space.
 *
 * KESTDHSG_IOC_SEND_TEST sends one command byte to the headset base and
 * arms the test capture; KESTDHSG_IOC_READ_TEST then reads the capture:
 *   0x80000000                 no frame decoded since the test command
 *   code + 0x100 (+ 0x200)     the first frame decoded after it (+ 0x200
 *                              while a headset is attached)
 *   0                          a later frame was decoded, or no test ran
 */
#ifndef KESTTVR_DHSG_IOCTL_H
#define KESTTVR_DHSG_IOCTL_H

#include <linux/types.h>
#include <linux/ioctl.h>

#define KESTDHSG_IOC_TYPE 'D'
#define KESTDHSG_IOC_SEND_TEST _IOW(KESTDHSG_IOC_TYPE, 0, __u8)	/* 0x40014400 */
#define KESTDHSG_IOC_READ_TEST _IOR(KESTDHSG_IOC_TYPE, 1, __u32)	/* 0x80044401 */

#define KESTDHSG_CAPTURE_WAITING 0x80000000u
#define KESTDHSG_CAPTURE_DECODED 0x100u
#define KESTDHSG_CAPTURE_ATTACHED 0x200u

#endif
