/*
 * Host stand-in for the input core. Event codes come from the UAPI header.
 * The simulation records every event a driver reports (with virtual time
 * and whether the core would pass it on), and delivers events "written by
 * user space" to the device's event handler with the event lock held.
 */
#ifndef HOSTK_LINUX_INPUT_H
#define HOSTK_LINUX_INPUT_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/bitops.h>
#include <linux/device.h>
#include <linux/input-event-codes.h>

#define BUS_VIRTUAL 0x06
#define BUS_RS232 0x13

struct input_id {
	__u16 bustype;
	__u16 vendor;
	__u16 product;
	__u16 version;
};

struct input_dev {
	const char *name;
	const char *phys;
	const char *uniq;
	struct input_id id;
	unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
	unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
	unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
	unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
	unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
	unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
	unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
	unsigned long swbit[BITS_TO_LONGS(SW_CNT)];
	unsigned int keycodemax;
	unsigned int keycodesize;
	void *keycode;
	unsigned long key[BITS_TO_LONGS(KEY_CNT)];
	unsigned long led[BITS_TO_LONGS(LED_CNT)];
	unsigned long snd[BITS_TO_LONGS(SND_CNT)];
	unsigned long sw[BITS_TO_LONGS(SW_CNT)];
	int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);
	struct device dev;
	/* simulation bookkeeping */
	int hostk_registered;
	int hostk_minor;	/* N of inputN/eventN */
	int hostk_sysfs_gone;	/* its parent device was removed under it */
	struct input_dev *hostk_next;
};

struct input_dev *input_allocate_device(void);
void input_free_device(struct input_dev *dev);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, !!value);
}
static inline void input_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_REPORT, 0);
}
static inline void *input_get_drvdata(struct input_dev *dev)
{
	return dev_get_drvdata(&dev->dev);
}
static inline void input_set_drvdata(struct input_dev *dev, void *data)
{
	dev_set_drvdata(&dev->dev, data);
}
#endif
