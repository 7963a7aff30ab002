// SPDX-License-Identifier: GPL-2.0
/*
 * lab_boardtty: lab fixture that gives a VM's serial lines the names of the
 * boards' UARTs.
 *
 * The keyboard driver picks a line's role from the serio port's phys, which
 * serport builds from the tty name ("ttymxc1/serio0" on the i.MX6). A VM
 * only has ttyS*. This driver binds to a serport port whose tty is named in
 * the "names" parameter (ttyS1=ttymxc1,...) and registers a child serio port
 * with the same id and the board's phys; bytes pass through both ways, so
 * everything below (8250, tty, serport) and above (the keyboard driver) is
 * the real code. Ports it does not rename it refuses, and the serio core
 * offers them to the next driver.
 *
 * The child is registered with serio->parent set: the serio core then
 * disconnects and destroys it before the parent's own disconnect, which is
 * the order in which a real port's users see a line go away.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/serio.h>
#include <linux/slab.h>
#include <linux/string.h>

static char *names = "ttyS1=ttymxc1,ttyS2=ttymxc2";
module_param(names, charp, 0444);
MODULE_PARM_DESC(names, "tty=boardname pairs, comma separated");

struct boardtty {
	struct serio *child;
};

/* The board name for a phys "TTY/rest", or false. */
static bool boardtty_lookup(const char *phys, char *board, size_t size)
{
	size_t ttylen = strcspn(phys, "/");
	const char *p = names;

	while (p && *p) {
		const char *eq = strchr(p, '=');
		const char *end = strchrnul(p, ',');

		if (eq && eq < end && (size_t)(eq - p) == ttylen && !strncmp(p, phys, ttylen)) {
			snprintf(board, size, "%.*s", (int)(end - eq - 1), eq + 1);
			return true;
		}
		p = *end ? end + 1 : NULL;
	}
	return false;
}

static int boardtty_child_write(struct serio *child, unsigned char byte)
{
	return serio_write(child->parent, byte);
}

static irqreturn_t boardtty_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	struct boardtty *bt = serio_get_drvdata(serio);

	/* The child is referenced until our disconnect; once the core has
	 * destroyed it, serio_interrupt finds no driver and drops the byte. */
	if (bt && bt->child)
		serio_interrupt(bt->child, data, flags);
	return IRQ_HANDLED;
}

static int boardtty_connect(struct serio *serio, struct serio_driver *drv)
{
	char board[24];
	struct boardtty *bt;
	struct serio *child;
	int err;

	/* Never our own children, and only the lines we were told about. */
	if (serio->parent || !boardtty_lookup(serio->phys, board, sizeof(board)))
		return -ENODEV;

	bt = kzalloc(sizeof(*bt), GFP_KERNEL);
	child = kzalloc(sizeof(*child), GFP_KERNEL);
	if (!bt || !child) {
		kfree(bt);
		kfree(child);
		return -ENOMEM;
	}
	child->id = serio->id;
	child->parent = serio;
	child->write = boardtty_child_write;
	snprintf(child->name, sizeof(child->name), "%s", serio->name);
	snprintf(child->phys, sizeof(child->phys), "%s%s", board, serio->phys + strcspn(serio->phys, "/"));

	serio_set_drvdata(serio, bt);
	err = serio_open(serio, drv);
	if (err) {
		serio_set_drvdata(serio, NULL);
		kfree(bt);
		kfree(child);
		return err;
	}
	serio_register_port(child);
	/* From here the core owns the child; keep its memory for the
	 * interrupt path until we are disconnected. */
	get_device(&child->dev);
	bt->child = child;
	dev_info(&serio->dev, "%s is %s here\n", serio->phys, child->phys);
	return 0;
}

static void boardtty_disconnect(struct serio *serio)
{
	struct boardtty *bt = serio_get_drvdata(serio);

	serio_close(serio);
	serio_set_drvdata(serio, NULL);
	if (bt) {
		put_device(&bt->child->dev);
		kfree(bt);
	}
}

static const struct serio_device_id boardtty_ids[] = {
	{ .type = SERIO_RS232, .proto = SERIO_ANY, .id = SERIO_ANY, .extra = SERIO_ANY },
	{ 0 }
};

static struct serio_driver boardtty_drv = {
	.driver = {
		.name = "lab_boardtty",
	},
	.description = "lab: board UART names for VM serial lines",
	.id_table = boardtty_ids,
	.interrupt = boardtty_interrupt,
	.connect = boardtty_connect,
	.disconnect = boardtty_disconnect,
};

module_serio_driver(boardtty_drv);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("lab fixture: board UART names for VM serial lines");
