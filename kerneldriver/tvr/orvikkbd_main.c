// SPDX-License-Identifier: GPL-2.0
/*
 * kest_kbdrv: keyboard driver frame. Board detection, the serio driver the
 * keyboard lines attach through, the port records and the one input
 * device they share, the device node with its ioctls and the proc file.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/input.h>
#include <linux/of.h>
#include <linux/serio.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "orvikkbd.h"
#include "orvikkbd_ioctl.h"
#include "kest_kbulvo.h"
#include "kest_utils.h"

// Brings keyboard lines up and down and exposes them to user space. At load it detects the board,
// creates the ordered work queue and, on matrix boards, a port without a serio that stands for the
// processor-driven main keyboard; other ports appear when the serio core calls connect. A port
// claims one of two slots in kbd_list, through which the ioctl, the proc output and teardown find
// it. The first port also creates the shared input device, and the last one to go unregisters it.
// Frames are parsed on the work queue, so it must exist before any port and outlive them all.
#define ORVIKKBD_DRIVER_DESC "Tessmar Telvaro keyboard driver"
#define ORVIKKBD_INPUT_NAME "Telvaro-keypad"

// Slot 0 holds the main keyboard, slot 1 the extension line; NULL means nothing is attached.
// orvikkbd_initialize fills a slot and orvikkbd_release_slot empties it.
struct orvikkbd_port *kbd_list[2];
int drive_mainboard_self;
// Stays -1 when no entry of orvikkbd_boards matches; such a board is treated as one without a
// matrix.
int orvikkbd_board = -1;
struct input_dev *input_dev;
kest_timer_t ledsync_timer;
int ledsync_cnt;
u8 ledsync_request;
// Ordered: it runs one item at a time in queueing order, which the frame parser relies on.
struct workqueue_struct *orvikkbd_wq;

static struct kest_procdev *pproc_handle;
static struct kest_devnode *pdev_handle;

// Two groups of three, indexed by group start plus power state: 0 to 2 for the main keyboard, 3 to
// 5 for other lines. An extension module with pwr_state 2 reads entry 3 + 2 = 5, "Telvaro".
static const char *const pwrmod_strings[] = {
	"Unknown", "Local", "Fault", "Unknown", "Wall Power Supply", "Telvaro",
};

static const struct {
	const char *compatible;
	int code;
} orvikkbd_boards[] = {
	{ "kest,imx6d-pelka", 4 },
	{ "kest,am335x-sarno", 2 },
	{ "kest,am335x-tamir", 3 },
};

static int orvikkbd_detect_board(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(orvikkbd_boards); i++)
		if (of_machine_is_compatible(orvikkbd_boards[i].compatible))
			return orvikkbd_boards[i].code;
	return -1;
}

static int orvikkbd_is_matrix_board(void)
{
	return orvikkbd_board == 2 || orvikkbd_board == 3;
}

// Gates key and sensor frames only: orvikkbd_parse_rxmsg tests input_enabled for types 0x03 and
// 0x04, while management messages are handled regardless.
void orvikkbd_enable(struct orvikkbd_port *port, int on)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	port->input_enabled = on ? 1 : 0;
	preempt_enable();
	local_irq_restore(flags);
}

// No handshake runs without a serial line, so the record is filled in as if one had completed.
// Address 1 is the one orvikkbd_module_index accepts for a main keyboard.
static void orvikkbd_fixed_mainboard_module(struct orvikkbd_port *port)
{
	struct orvikkbd_module_info *m = &port->mod[0];

	orvikkbd_init_module_record(port, 0);
	m->address = 1;
	m->status = ORVIKKBD_STATUS_READY;
	m->pwr_state = 1;
	m->hw_rev = 0;
	m->hw_type = ORVIKKBD_HWTYPE_MAIN;
	strcpy(m->serial, "---------");
}

static int orvikkbd_claim_slot(struct orvikkbd_port *port, int slot)
{
	/* Two lines claiming one role would orphan the first one's record. */
	if (kbd_list[slot] && kbd_list[slot] != port) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: line for slot %d already attached (%s)",
			__func__, slot, kbd_list[slot]->phys);
		return -EBUSY;
	}
	kbd_list[slot] = port;
	return 0;
}

// Gives the port its role and slot. It needs port->serio and port->phys, so orvikkbd_setup_record
// must have run before. Returns 0, or -EINVAL for an unknown line or a slot already taken.
int orvikkbd_initialize(struct orvikkbd_port *port)
{
	// Without a serio the port is the processor-driven keyboard. The reset ioctl comes through
	// here again to rebuild the fixed record, so this path has to be repeatable.
	if (!port->serio) {
		port->index = 0;
		port->devtype = ORVIKKBD_DEVTYPE_MAIN;
		kbd_list[0] = port;
		port->devcount = 1;
		orvikkbd_fixed_mainboard_module(port);
		return 0;
	}

	// Serial modules are counted as they announce themselves during the handshake, so a new line
	// starts with none.
	port->devcount = 0;
	// Only the leading characters are compared, so whatever follows the tty name in phys does not
	// matter. On a matrix board slot 0 belongs to the processor-driven port, and a ttymxc1 line
	// ends in the error below.
	if (!strncmp(port->phys, "ttymxc1", 7) && !drive_mainboard_self) {
		port->index = 0;
		port->devtype = ORVIKKBD_DEVTYPE_MAIN;
		if (orvikkbd_claim_slot(port, 0))
			return -EINVAL;
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s called for Pelka IP Main Keyboard", __func__);
		return 0;
	}
	if (!strncmp(port->phys, "ttymxc2", 7) || !strncmp(port->phys, "ttyO1", 5)) {
		port->index = 1;
		port->devtype = ORVIKKBD_DEVTYPE_EXT;
		if (orvikkbd_claim_slot(port, 1))
			return -EINVAL;
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s called for Pelka IP Extension Board", __func__);
		return 0;
	}
	KBD_LOG(KESTLOG_LEVEL_ERROR, "%s called for wrong serial port", __func__);
	return -EINVAL;
}

static void orvikkbd_set_capabilities(struct input_dev *dev, struct orvikkbd_port *port)
{
	unsigned int i;

	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_MSC, dev->evbit);
	/*
	 * No EV_LED: the module LEDs are driven through MSC_PULSELED, and an
	 * LED type without LED codes only makes the input core's LED handler
	 * fail to attach (-ENXIO) on every registration.
	 */
	__set_bit(EV_PWR, dev->evbit);
	__set_bit(MSC_PULSELED, dev->mscbit);
	__set_bit(MSC_GESTURE, dev->mscbit);
	__set_bit(MSC_RAW, dev->mscbit);
	__set_bit(MSC_SCAN, dev->mscbit);
	/* The input core hands user-written EV_MSC events to the driver only
	 * for supported codes; the sensor-disable request is MSC_SERIAL. */
	__set_bit(MSC_SERIAL, dev->mscbit);
	// Zero entries in the map are positions without a key and must not be announced.
	for (i = 0; i < ARRAY_SIZE(orvikkbd_keycode); i++)
		if (orvikkbd_keycode[i])
			__set_bit(orvikkbd_keycode[i], dev->keybit);

	dev->id.bustype = BUS_RS232;
	dev->id.vendor = 0;
	dev->id.version = 0x0100;
	/* A static name: the input device may outlive the port that made it. */
	dev->name = ORVIKKBD_INPUT_NAME;
	// The input core reads and changes the map through this pointer, which leads into the port
	// record. disconnect_kbd therefore has to redirect it before that record is freed.
	dev->keycode = port->keycode;
	dev->keycodesize = sizeof(port->keycode[0]);
	dev->keycodemax = ARRAY_SIZE(port->keycode);
	dev->event = orvikkbd_event;
	input_set_drvdata(dev, port);
}

// Prepares everything that can be set up without touching the line; no timer is started and no
// work queued. In the connect path it has to precede serio_open, because bytes may arrive from
// then on and their parsing uses these timers and the in-flight count.
static void orvikkbd_setup_record(struct orvikkbd_port *port, struct serio *serio)
{
	int i;

	port->input = input_dev;
	port->serio = serio;
	INIT_WORK(&port->reinit_work, orvikkbd_reinit);
	if (serio)
		snprintf(port->phys, sizeof(port->phys), "%s", serio->phys);
	// The handler given here is only the first one: the handshake switches this timer between
	// orvikkbd_send_setup and orvikkbd_restart_modules.
	kest_timer_init(&port->setup_timer, orvikkbd_send_setup, (unsigned long)port);
	kest_timer_init(&port->ledrefresh_timer, orvikkbd_refresh_modleds, (unsigned long)port);
	kest_timer_init(&port->upd_timer, orvikkbd_start_update, (unsigned long)port);
	for (i = 0; i < ORVIKKBD_NMODULES; i++)
		kest_timer_init(&port->mod[i].sup_timer, orvikkbd_restart_modules,
				(unsigned long)port);
	atomic_set(&port->rx_inflight, 0);
}

// Does nothing for a port that holds no slot, so error paths can call it whether or not a slot was
// claimed.
static void orvikkbd_release_slot(struct orvikkbd_port *port)
{
	unsigned long flags;
	int i;

	local_irq_save(flags);
	for (i = 0; i < 2; i++)
		if (kbd_list[i] == port)
			kbd_list[i] = NULL;
	local_irq_restore(flags);
}

// Attaches one serial line. Failures after the record is set up leave through the fail label, with
// the serio already closed or never opened.
static int orvikkbd_connect(struct serio *serio, struct serio_driver *drv)
{
	struct orvikkbd_port *port;
	int own_input = 0;
	int err;

	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: serio->name = %s, serio->phys = %s", __func__,
		serio->name, serio->phys);

	port = kzalloc(sizeof(*port), GFP_KERNEL);
	if (!port)
		return -ENOMEM;
	if (!input_dev) {
		input_dev = input_allocate_device();
		if (!input_dev) {
			kfree(port);
			return -ENOMEM;
		}
		// Remembers that this call made the input device, so that only this call registers it and,
		// on failure, frees it. A second line must leave the shared device alone.
		own_input = 1;
	}

	orvikkbd_setup_record(port, serio);
	// Must come before serio_open: the interrupt handler finds the port through this pointer and
	// drops bytes while it is NULL.
	serio_set_drvdata(serio, port);

	err = serio_open(serio, drv);
	if (err)
		goto fail;

	if (orvikkbd_initialize(port)) {
		serio_close(serio);
		err = -ENODEV;
		goto fail;
	}

	strcpy(port->name, ORVIKKBD_INPUT_NAME);
	// Each port gets its own copy, so remapping keys at run time does not alter the default table.
	memcpy(port->keycode, orvikkbd_keycode, sizeof(port->keycode));

	if (own_input) {
		/*
		 * No parent: the device is shared by both lines and lives until
		 * the last one goes. Below the first line's serio port its sysfs
		 * node would vanish with that port while the other line still
		 * uses it, and its unregistration would then warn.
		 */
		orvikkbd_set_capabilities(input_dev, port);
		orvikkbd_enable(port, 1);
		err = input_register_device(input_dev);
		if (err) {
			orvikkbd_enable(port, 0);
			serio_close(serio);
			goto fail;
		}
	} else {
		orvikkbd_enable(port, 1);
	}

	// The firmware image is shared by the lines, so it is requested only if fw_entry is not set
	// yet. The call needs input_dev, which exists by now in either branch above.
	if (!fw_entry)
		orvikkbd_load_fwimage(&input_dev->dev);
	// Runs on the same ordered queue as the frame parsing, so this work and a parse never overlap.
	queue_work(orvikkbd_wq, &port->reinit_work);
	return 0;

// The slot may have been claimed before input registration failed, so it is released before the
// record is freed.
fail:
	orvikkbd_release_slot(port);
	serio_set_drvdata(serio, NULL);
	if (own_input) {
		input_free_device(input_dev);
		input_dev = NULL;
	}
	kfree(port);
	KBD_LOG(KESTLOG_LEVEL_ERROR, "%s failed", __func__);
	return err;
}

// Tears down a port and frees it; the caller must not use the pointer afterwards. The source of
// new work has to be stopped first: orvikkbd_disconnect closes the serio, and the matrix paths
// stop the scanner.
void disconnect_kbd(struct orvikkbd_port *port)
{
	unsigned long flags;
	struct orvikkbd_port *other;
	int i;

	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: kdb = %s type = %d", __func__, port->name,
		port->devtype);

	orvikkbd_enable(port, 0);
	/* Out of kbd_list first, so the LED sync timer stops arming our timers. */
	orvikkbd_release_slot(port);

	/* Parse work items still queued hold the port. */
	while (atomic_read(&port->rx_inflight) > 0)
		msleep(1);
	// Waits for a running reinit to finish, so it cannot touch the record after the kfree below.
	cancel_work_sync(&port->reinit_work);

	/* Supervision timers re-arm the setup timer, so they go first. */
	for (i = 0; i < ORVIKKBD_NMODULES; i++)
		kest_timer_del_sync(&port->mod[i].sup_timer);
	kest_timer_del_sync(&port->upd_timer);
	kest_timer_del_sync(&port->setup_timer);
	kest_timer_del_sync(&port->ledrefresh_timer);

	orvikkbd_release_fwimage();

	local_irq_save(flags);
	// The slot of this port is already empty, so this finds the remaining line or NULL.
	other = kbd_list[0] ? kbd_list[0] : kbd_list[1];
	if (other && input_dev && input_dev->keycode == port->keycode) {
		/* The key map lived in this record; hand it to the remaining line. */
		input_dev->keycode = other->keycode;
		input_set_drvdata(input_dev, other);
	}
	local_irq_restore(flags);

	// Last port gone. input_unregister_device also drops the reference, so no input_free_device
	// may follow. Clearing the pointer makes the next port allocate a new device.
	if (!kbd_list[0] && !kbd_list[1] && input_dev) {
		input_unregister_device(input_dev);
		input_dev = NULL;
	}
	kfree(port);
}

static void orvikkbd_disconnect(struct serio *serio)
{
	struct orvikkbd_port *port = serio_get_drvdata(serio);

	/* Close first: no byte may queue a parse for a record being freed. */
	serio_close(serio);
	if (port)
		disconnect_kbd(port);
	serio_set_drvdata(serio, NULL);
}

// Binds to RS232 serio ports with protocol 0x40 or 0x41, whatever their id and extra values; the
// zero entry ends the table.
static const struct serio_device_id orvikkbd_serio_ids[] = {
	{ .type = SERIO_RS232, .proto = 0x40, .id = SERIO_ANY, .extra = SERIO_ANY },
	{ .type = SERIO_RS232, .proto = 0x41, .id = SERIO_ANY, .extra = SERIO_ANY },
	{ 0 }
};
MODULE_DEVICE_TABLE(serio, orvikkbd_serio_ids);

static struct serio_driver orvikkbd_drv = {
	.driver = {
		.name = "orvikkbd",
	},
	.description = ORVIKKBD_DRIVER_DESC,
	.id_table = orvikkbd_serio_ids,
	.interrupt = orvikkbd_interrupt,
	.connect = orvikkbd_connect,
	.disconnect = orvikkbd_disconnect,
};

/* ---- device node ------------------------------------------------------- */

static void orvikkbd_fill_modinfo(struct orvikkbd_ioctl_modinfo *d,
				  const struct orvikkbd_module_info *m)
{
	d->address = m->address;
	d->status = m->status;
	d->pwr_state = m->pwr_state;
	d->hw_rev = m->hw_rev;
	d->hw_type = m->hw_type;
	memcpy(d->serial, m->serial, sizeof(d->serial));
	memcpy(d->fw_version, m->fw_version, sizeof(d->fw_version));
	memcpy(d->bl_version, m->bl_version, sizeof(d->bl_version));
	d->prox_chip = m->prox_chip;
	d->prox_revid = m->prox_revid;
	d->prox_seqid = m->prox_seqid;
}

// Names are compared in full here, unlike the prefix match in orvikkbd_initialize. "mb" gives slot
// 0 on every board, while "ttymxc1" gives nothing on a matrix board, where slot 0 is not a serial
// line. The result is NULL if the slot is empty.
static struct orvikkbd_port *orvikkbd_port_by_name(const char *name)
{
	if (!strcmp(name, "mb"))
		return kbd_list[0];
	if (!strcmp(name, "ttymxc1"))
		return drive_mainboard_self ? NULL : kbd_list[0];
	if (!strcmp(name, "ttymxc2") || !strcmp(name, "ttyO1"))
		return kbd_list[1];
	return NULL;
}

// The same structure carries the request in and the answer out. The device name is resolved before
// the command is looked at, so every command needs the name of an attached port.
static long orvikkbd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct orvikkbd_ioctl_data data;
	struct orvikkbd_port *port;
	// Eight characters and a terminator. The longest known name has seven, so a longer string cut
	// to eight still matches none of them.
	char name[9];
	long n;
	int i;

	if (copy_from_user(&data, (void __user *)arg, sizeof(data))) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, " %s: Copying user struct failed", __func__);
		return -EINVAL;
	}
	if (!data.device) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, " %s: Target device missing", __func__);
		return -ENXIO;
	}
	memset(name, 0, sizeof(name));
	// Reads at most 8 bytes into the zeroed buffer, so the ninth stays zero and ends the string
	// even when the user's string is longer.
	n = strncpy_from_user(name, data.device, sizeof(name) - 1);
	if (n < 0) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, " %s: Copying user struct failed", __func__);
		return -EINVAL;
	}
	port = orvikkbd_port_by_name(name);
	if (!port) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, " %s: Unknown device %s", __func__, name);
		return -ENXIO;
	}

	switch (cmd) {
	case ORVIKKBD_IOC_READ_MODINFO:
		memset(data.modules, 0, sizeof(data.modules));
		data.count = port->devcount;
		// All module records are returned, not just the first count of them.
		for (i = 0; i < ORVIKKBD_NMODULES; i++)
			orvikkbd_fill_modinfo(&data.modules[i], &port->mod[i]);
		break;
	case ORVIKKBD_IOC_RESET_LINE:
		// During a firmware update the reset is skipped, yet the ready flags are still cleared and
		// the call returns 0.
		if (port->upd_state == 0) {
			// The second byte is the total length, from which orvikkbd_send_msg takes the number
			// of bytes to write.
			static const u8 reset_msg[4] = { 0x01, 0x04, 0x09, 0xff };

			if (port->devcount > 0)
				orvikkbd_send_msg(port, reset_msg);
			if (port->serio) {
				orvikkbd_clr_mod_info(port);
				// Status 1 is the state in which a sync acknowledge advances the handshake to 2.
				// With a status other than 1 or 2, orvikkbd_sync_ack would reset the modules
				// again.
				port->mod[0].status = 1;
			} else {
				// There is no module to answer a handshake here, so the fixed record is rebuilt
				// directly.
				orvikkbd_initialize(port);
			}
		}
		orvikkbd_clear_ready_flags(port);
		break;
	case ORVIKKBD_IOC_SET_BRIGHTNESS:
		/* Only the processor-driven matrix has a brightness to set. */
		if (!drive_mainboard_self)
			goto unknown;
		// Acts on the matrix as a whole; the device named in the request only had to exist.
		LED_Set_Brightness(data.brightness[0], data.brightness[1], data.brightness[2],
				   data.brightness[3], data.brightness[4]);
		break;
	default:
		goto unknown;
	}

	if (copy_to_user((void __user *)arg, &data, sizeof(data))) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: copy_to_user failed", __func__);
		return -EINVAL;
	}
	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: IOCTL successfully called for device %s with cmd = 0x%X",
		__func__, name, cmd);
	return 0;

unknown:
	KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: IOCTL called for device %s with unknown cmd = 0x%X",
		__func__, name, cmd);
	return -EINVAL;
}

static const struct file_operations orvikkbd_dev_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = orvikkbd_ioctl,
};

/* ---- proc -------------------------------------------------------------- */

static void orvik_show_module(struct seq_file *m, const struct orvikkbd_port *port, int d)
{
	// d counts from 1 as printed, the records from 0.
	const struct orvikkbd_module_info *mi = &port->mod[d - 1];
	int k = port->devtype == ORVIKKBD_DEVTYPE_MAIN ? 0 : 3;
	// A state outside 0 to 2 is shown as 0, "Unknown", which keeps the index inside
	// pwrmod_strings.
	int pwr = mi->pwr_state >= 0 && mi->pwr_state <= 2 ? mi->pwr_state : 0;

	seq_printf(m, "    Device Nr. %d infos:\n", d);
	seq_printf(m, "      Module address = %d\n", mi->address);
	seq_printf(m, "      Serial Nr. = %26s\n", mi->serial);
	seq_printf(m, "      Hardware Revision = %03d\n", mi->hw_rev);
	seq_printf(m, "      Hardware Type = 0x%02X ", mi->hw_type);
	if (mi->hw_type == ORVIKKBD_HWTYPE_MAIN)
		seq_puts(m, "(main keyboard)\n");
	else if (mi->hw_type == ORVIKKBD_HWTYPE_EXT)
		seq_puts(m, "(extension module)\n");
	else
		seq_puts(m, "(unknown)\n");
	if (mi->hw_type == ORVIKKBD_HWTYPE_MAIN) {
		// The two hex digits of the chip byte are printed separately: 0x43 gives "Si1143".
		seq_printf(m, "      Proximity Sensor Chip = Si11%1u%1u\n", mi->prox_chip >> 4,
			   mi->prox_chip & 0x0f);
		seq_printf(m, "      Proximity Sensor Revision ID  = 0x%02X\n", mi->prox_revid);
		seq_printf(m, "      Proximity Sensor Sequencer ID = 0x%02X\n", mi->prox_seqid);
	}
	// The third version byte is printed as a character: the bytes 1, 2, 'b', 7 read "1.2b007".
	seq_printf(m, "      Firmware Version = %d.%d%c%03d\n", mi->fw_version[0],
		   mi->fw_version[1], mi->fw_version[2], mi->fw_version[3]);
	seq_printf(m, "      Bootloader Version = %d.%d%c%03d\n", mi->bl_version[0],
		   mi->bl_version[1], mi->bl_version[2], mi->bl_version[3]);
	seq_printf(m, "      Status = %d\n", mi->status);
	if (mi->hw_type == ORVIKKBD_HWTYPE_MAIN)
		seq_printf(m, "      Sensor Messages: %s\n",
			   port->sensors_disabled ? "Disabled" : "Enabled");
	seq_printf(m, "      Powersupply: %s\n", pwrmod_strings[k + pwr]);
}

static int orvik_read_proc(struct seq_file *m, void *v)
{
	int slot, d;

	seq_puts(m, "\n\nTessmar Telvaro keyboard driver\n");
	if (kestkb_fwimage) {
		const u8 *fv = kestkb_fwimage + ORVIKKBD_FW_VERSION_OFFSET;

		seq_printf(m, "\n  Keyboard FW file found, Version = %u.%u%c%03u, codesize = %d bytes\n",
			   fv[0], fv[1], fv[2], fv[3], codesize);
	} else {
		seq_puts(m, "\n  Keyboard FW file not found!\n");
	}

	for (slot = 0; slot < 2; slot++) {
		const struct orvikkbd_port *port = kbd_list[slot];

		// The processor-driven keyboard gets one line and no module details, even though its port
		// has a record.
		if (slot == 0 && drive_mainboard_self) {
			seq_puts(m, "\n  Main Keyboard driven by main CPU\n");
			continue;
		}
		if (!port)
			continue;
		seq_printf(m, "\n  Nr. of devices connected to %s: %d\n", port->phys,
			   port->devcount);
		if (port->devcount > 0) {
			seq_printf(m, "  Attached Device type: 0x%2X ", port->devtype);
			if (port->devtype == ORVIKKBD_DEVTYPE_MAIN)
				seq_puts(m, "(Telvaro main keyboard)\n");
			else if (port->devtype == ORVIKKBD_DEVTYPE_EXT)
				seq_puts(m, "(Telvaro extension module)\n");
			else
				seq_puts(m, "(unknown)\n");
		}
		// The second limit keeps d - 1 within the mod array whatever devcount says.
		for (d = 1; d <= port->devcount && d <= ORVIKKBD_NMODULES; d++)
			orvik_show_module(m, port, d);
	}
	seq_puts(m, "\n\n");
	return 0;
}

static int proc_orvik_open(struct inode *inode, struct file *file)
{
	// The whole text is produced by one call of orvik_read_proc, which ignores the private data
	// passed along.
	return single_open(file, orvik_read_proc, kest_pde_data(inode));
}

KEST_SEQ_PROC_OPS(orvikkbd_proc_fops, proc_orvik_open);

/* ---- module ------------------------------------------------------------ */

static int orvikkbd_create_mainboard_port(void)
{
	// Counterpart of orvikkbd_connect for the keyboard scanned by the processor: the same record
	// and input device, but no serio to open and no firmware to load.
	struct orvikkbd_port *port;
	int own_input = 0;
	int err;

	port = kzalloc(sizeof(*port), GFP_KERNEL);
	if (!port)
		goto fail;
	if (!input_dev) {
		input_dev = input_allocate_device();
		if (!input_dev)
			goto fail_port;
		own_input = 1;
	}
	orvikkbd_setup_record(port, NULL);
	strcpy(port->name, ORVIKKBD_INPUT_NAME);
	memcpy(port->keycode, orvikkbd_keycode, sizeof(port->keycode));
	// Cannot fail here: without a serio it takes the fixed path, which returns 0.
	orvikkbd_initialize(port);
	if (own_input) {
		orvikkbd_set_capabilities(input_dev, port);
		err = input_register_device(input_dev);
		if (err)
			goto fail_input;
	}
	orvikkbd_enable(port, 1);
	queue_work(orvikkbd_wq, &port->reinit_work);
	return 0;

// Reached only when this call allocated the input device, so freeing it takes nothing from another
// port.
fail_input:
	orvikkbd_release_slot(port);
	input_free_device(input_dev);
	input_dev = NULL;
fail_port:
	kfree(port);
fail:
	KBD_LOG(KESTLOG_LEVEL_ERROR, "%s failed", __func__);
	return -ENOMEM;
}

static int __init orvikkbd_init(void)
{
	struct orvikkbd_timestamp ts;
	int err;

	/* Explicit, so a host test run that loads the module again starts clean. */
	memset(kbd_list, 0, sizeof(kbd_list));
	input_dev = NULL;
	ledsync_cnt = 0;
	ledsync_request = 0;
	orvikkbd_release_fwimage();

	orvikkbd_board = orvikkbd_detect_board();
	// Has to be known before any port is initialized, because it decides who owns slot 0.
	drive_mainboard_self = orvikkbd_is_matrix_board();

	// Created before the first port, since both the interrupt handler and the port setup queue
	// work on it.
	orvikkbd_wq = alloc_ordered_workqueue("kest_kbdrv", WQ_MEM_RECLAIM);
	if (!orvikkbd_wq)
		return -ENOMEM;

	if (drive_mainboard_self) {
		// The argument is true only for board code 3, and so tells the two matrix boards apart.
		err = kest_kbulvo_init(orvikkbd_board == 3);
		if (err) {
			printk(KERN_ERR "kest_kbulvo_init failed with code %d\n", err);
			kest_kbulvo_cleanup();
			destroy_workqueue(orvikkbd_wq);
			return err;
		}
		// A failure does not stop the load: slot 0 just stays empty, and the cleanup paths test it
		// before use.
		orvikkbd_create_mainboard_port();
	}

	// From here on the serio core may call connect, so the board flags, the queue and the matrix
	// port have to be in place already.
	err = __serio_register_driver(&orvikkbd_drv, THIS_MODULE, "kest_kbdrv");
	if (err) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: Registration to serio driver failed", __func__);
		if (drive_mainboard_self) {
			// The scanner reports keys through the main port, so it stops before that port is
			// freed.
			kest_kbulvo_cleanup();
			if (kbd_list[0])
				disconnect_kbd(kbd_list[0]);
		}
		destroy_workqueue(orvikkbd_wq);
		return err;
	}

	// A missing proc file or device node is only logged; the keyboards work without them.
	pproc_handle = make_seq_procdev("kest", "keyboards", &orvikkbd_proc_fops, NULL);
	if (!pproc_handle)
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: proc filesystem initialization failed", __func__);

	pdev_handle = make_devnode(0, 0, "kest", "keyboards", &orvikkbd_dev_fops);
	if (!pdev_handle)
		KBD_LOG(KESTLOG_LEVEL_ERROR, "Initializing the device file system failed!");

	if (!orvikkbd_is_matrix_board()) {
		kest_timer_init(&ledsync_timer, orvikkbd_ledsync_timtic, 0);
		// An expiry of the current jiffies makes the first LED sync run due at once.
		kest_timer_mod(&ledsync_timer, jiffies);
	}

	orvikkbd_set_us_timestamp(&ts);
	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s ready, retval = %d, timestamp = " TS_FMT, __func__, 0,
		TS_ARGS(ts));
	return 0;
}

static void __exit orvikkbd_exit(void)
{
	struct orvikkbd_timestamp ts;

	/*
	 * The LED sync goes first: on the matrix boards its pace is the
	 * scanner's DMA interrupt, which also reports keys through the main
	 * port. Stopping the scanner only after the ports are gone would let
	 * that interrupt re-arm a refresh timer of a port being freed, or a
	 * scan report a key through it.
	 */
	if (!orvikkbd_is_matrix_board())
		kest_timer_del_sync(&ledsync_timer);
	else if (drive_mainboard_self)
		kest_kbulvo_cleanup();
	// The node and the proc file go before the ports, because their handlers reach the port
	// records through kbd_list.
	remove_devnode(&pdev_handle);
	remove_procdevice(&pproc_handle);
	// Makes the serio core call orvikkbd_disconnect for each bound line. The matrix port has no
	// serio, so it is taken down by hand afterwards.
	serio_unregister_driver(&orvikkbd_drv);
	if (drive_mainboard_self && kbd_list[0])
		disconnect_kbd(kbd_list[0]);
	/* Every port is gone, so nothing queues any more. */
	destroy_workqueue(orvikkbd_wq);
	orvikkbd_set_us_timestamp(&ts);
	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s ready, timestamp = " TS_FMT, __func__, TS_ARGS(ts));
}

module_init(orvikkbd_init);
module_exit(orvikkbd_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(ORVIKKBD_DRIVER_DESC);
// Asks modprobe to load these two modules ahead of this one.
MODULE_SOFTDEP("pre: kestlog kest_utils");
