/*
 * Host stand-in for the serio core. A port is created by the test
 * (hostk_serio_add) with type, proto and phys; drivers bind by their id
 * table. Bytes written by the driver go to the port's peer (an emulator);
 * bytes from the peer reach the driver's interrupt callback in hard-irq
 * context. serio_write() from inside that callback is reported: with the
 * serial-port line discipline on a real multi-core kernel it deadlocks.
 */
#ifndef HOSTK_LINUX_SERIO_H
#define HOSTK_LINUX_SERIO_H
#include <linux/types.h>
#include <linux/device.h>
#include <linux/interrupt.h>
#include <linux/mod_devicetable.h>

#define SERIO_RS232 0x02
#define SERIO_8042 0x01
#define SERIO_TIMEOUT 1
#define SERIO_PARITY 2

struct serio_driver;

struct serio {
	void *port_data;
	char name[32];
	char phys[32];
	struct serio_device_id id;
	int (*write)(struct serio *, unsigned char);
	struct serio_driver *drv;
	struct device dev;
	/* simulation bookkeeping */
	struct serio_driver *hostk_bound;
	int hostk_in_rx;
	void (*hostk_peer)(void *ctx, unsigned char byte);
	void *hostk_peer_ctx;
	struct serio *hostk_next;
};

struct serio_driver {
	const char *description;
	const struct serio_device_id *id_table;
	bool manual_bind;
	void (*write_wakeup)(struct serio *);
	irqreturn_t (*interrupt)(struct serio *, unsigned char, unsigned int);
	int (*connect)(struct serio *, struct serio_driver *drv);
	int (*reconnect)(struct serio *);
	void (*disconnect)(struct serio *);
	void (*cleanup)(struct serio *);
	struct device_driver driver;
	struct serio_driver *hostk_next;
};

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
#define serio_register_driver(drv) __serio_register_driver((drv), THIS_MODULE, KBUILD_MODNAME)
void serio_unregister_driver(struct serio_driver *drv);
int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);

static inline int serio_write(struct serio *serio, unsigned char data)
{
	if (serio->write)
		return serio->write(serio, data);
	return -1;
}
static inline void *serio_get_drvdata(struct serio *serio)
{
	return dev_get_drvdata(&serio->dev);
}
static inline void serio_set_drvdata(struct serio *serio, void *data)
{
	dev_set_drvdata(&serio->dev, data);
}
#endif
