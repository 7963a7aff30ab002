/*
 * Minimal device records with a parent link and one data pointer, which dev_set_drvdata stores and
 * dev_get_drvdata returns unchanged, without taking ownership.
 */
#ifndef HOSTK_LINUX_DEVICE_H
#define HOSTK_LINUX_DEVICE_H
#include <linux/types.h>
struct module;
struct device {
	struct device *parent;
	void *driver_data;
	const char *init_name;
};
struct device_driver {
	const char *name;
	struct module *owner;
	const char *mod_name;
};
static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}
static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}
#endif
