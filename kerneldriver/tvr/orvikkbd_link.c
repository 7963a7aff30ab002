// SPDX-License-Identifier: GPL-2.0
/*
 * Serial link to the keyboard modules: byte framing, message checks and
 * dispatch, sending, and the registration handshake.
 *
 * Frames carry no start marker and no checksum: byte 1 is the total
 * length, and a pause of more than 30 ms restarts the assembly. That pause
 * is the only way out of a frame whose length cannot be known, so garbage
 * on the line costs at most one gap.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/serio.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/workqueue.h>

#include "orvikkbd.h"
#include "kest_kbulvo.h"

struct orvikkbd_rxwork {
	struct work_struct work;
	struct orvikkbd_port *port;
	u8 msg[ORVIKKBD_RXBUF];
	int len;
};

void orvikkbd_set_us_timestamp(struct orvikkbd_timestamp *ts)
{
	u32 sec, usec;

	kest_get_walltime(&sec, &usec);
	ts->us = sec * 1000000u + usec;
	ts->ksec = sec / 1000;
	ts->sec = sec % 1000;
	ts->ms = usec / 1000;
	ts->usec = usec % 1000;
}

u32 orvikkbd_us_elapsed(u32 earlier, u32 later)
{
	/* Both are below 2e9, so the sum stays within 32 bits. */
	return (later + ORVIKKBD_US_WRAP - earlier) % ORVIKKBD_US_WRAP;
}

/* "%02X" bytes separated by ",", at most maxbytes of them, in outsz chars. */
static void orvikkbd_hexdump(char *out, size_t outsz, const u8 *b, int n, int maxbytes)
{
	size_t pos = 0;
	int i;

	out[0] = '\0';
	for (i = 0; i < n && i < maxbytes; i++) {
		int w = snprintf(out + pos, outsz - pos, i ? ",%02X" : "%02X", b[i]);

		if (w < 0 || (size_t)w >= outsz - pos) {
			out[pos] = '\0';
			break;
		}
		pos += w;
	}
}

static void orvikkbd_rx_restart(struct orvikkbd_port *port)
{
	port->rx_idx = 0;
	port->rx_explen = 0;
	port->rx_lenbyte = 0;
}

/*
 * Runs in the serio interrupt path, once per byte. It only assembles: the
 * parse and every answer happen in a work item, because writing to the
 * line from here deadlocks with the serial line discipline on SMP kernels.
 */
irqreturn_t orvikkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	struct orvikkbd_port *port = serio_get_drvdata(serio);
	struct orvikkbd_timestamp ts;
	struct orvikkbd_rxwork *w;
	int len;

	if (!port)
		return IRQ_HANDLED;

	orvikkbd_set_us_timestamp(&ts);
	if (orvikkbd_us_elapsed(port->last_rx_us, ts.us) > ORVIKKBD_FRAME_GAP_US)
		orvikkbd_rx_restart(port);

	/* A download owns the line; the boot loaders' chatter is not ours. */
	if (port->upd_state > 3)
		return IRQ_HANDLED;

	port->last_rx_us = ts.us;
	if (port->rx_idx > ORVIKKBD_RXBUF - 2)
		return IRQ_HANDLED;

	port->rxbuf[port->rx_idx++] = data;

	if (port->rx_explen == 0 && port->rx_idx >= 2) {
		port->rx_lenbyte = port->rxbuf[1];
		/* Bit 7 set: length unknowable, only the gap ends this frame. */
		if (!(port->rx_lenbyte & 0x80))
			port->rx_explen = port->rx_lenbyte & 0x7f;
	}

	if (port->rxbuf[0] == 0xff)
		len = 1;
	else if (port->rx_explen && port->rx_idx >= port->rx_explen)
		len = port->rx_idx;
	else
		return IRQ_HANDLED;

	if (kestlog_level_is_active(&kestlog_level_mem, LCE_KEYBOARD, KESTLOG_LEVEL_EDEBUG)) {
		char hex[96];

		orvikkbd_hexdump(hex, sizeof(hex), port->rxbuf, len, 32);
		kestlog_message(LCE_KEYBOARD, KESTLOG_LEVEL_EDEBUG, 0,
				TS_FMT ": msg rec. from %.5s: %s", TS_ARGS(ts), port->phys, hex);
	}

	w = kzalloc(sizeof(*w), GFP_ATOMIC);
	if (!w) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "could not allocate worker, dropping message");
		orvikkbd_rx_restart(port);
		return IRQ_HANDLED;
	}
	INIT_WORK(&w->work, orvikkbd_rx);
	w->port = port;
	memcpy(w->msg, port->rxbuf, len);
	w->len = len;
	atomic_inc(&port->rx_inflight);
	/*
	 * Not the system work queue: on SMP its items run concurrently, and
	 * a release parsed before its press leaves the key down.
	 */
	queue_work(orvikkbd_wq, &w->work);
	orvikkbd_rx_restart(port);
	return IRQ_HANDLED;
}

void orvikkbd_rx(struct work_struct *work)
{
	struct orvikkbd_rxwork *w = container_of(work, struct orvikkbd_rxwork, work);
	struct orvikkbd_port *port = w->port;
	unsigned long flags;

	orvikkbd_parse_rxmsg(port, w->msg, w->len);
	/* Last touch of the port: teardown waits for this count to drop. */
	local_irq_save(flags);
	atomic_dec(&port->rx_inflight);
	local_irq_restore(flags);
	kfree(w);
}

static int orvikkbd_send4(struct orvikkbd_port *port, u8 type, u8 sub, u8 addr)
{
	u8 msg[4] = { type, 4, sub, addr };

	return orvikkbd_send_msg(port, msg);
}

/* Record index for a module address on this line, or -1. */
static int orvikkbd_module_index(const struct orvikkbd_port *port, int addr)
{
	if (port->devtype == ORVIKKBD_DEVTYPE_MAIN)
		return addr == 1 ? 0 : -1;
	if (port->devtype == ORVIKKBD_DEVTYPE_EXT && addr >= 2 && addr <= 4)
		return addr - 2;
	return -1;
}

static void orvikkbd_sync_ack(struct orvikkbd_port *port)
{
	ledsync_request = 0;
	ledsync_cnt = 0;

	switch (port->mod[0].status) {
	case 1:
		port->mod[0].status = 2;
		if (kest_timer_pending(&port->setup_timer)) {
			kest_timer_set_fn(&port->setup_timer, orvikkbd_send_setup);
			kest_timer_mod(&port->setup_timer,
				       orvikkbd_after_ms(ORVIKKBD_SETUP_AFTER_SYNC_MS));
		}
		break;
	case 2:
		break;
	default:
		/* A module that rebooted behind our back: register it again. */
		orvikkbd_modreset(port);
		break;
	}
}

/* The serial number completes a handshake: update, or go ready. */
static void orvikkbd_handshake_done(struct orvikkbd_port *port, struct orvikkbd_module_info *m)
{
	if (kestkb_fwimage && orvikkbd_fw_differs(m->fw_version)) {
		port->upd_state = 1;
		orvikkbd_start_update((unsigned long)port);
		return;
	}
	m->ready = 1;
	orvikkbd_send4(port, 0x01, 0x0c, m->address);
	if (port->devtype == ORVIKKBD_DEVTYPE_MAIN)
		orvikkbd_send4(port, 0x01, 0x05, m->address);
	/* Three LED sync runs from now the modules get a common sync. */
	ledsync_cnt = 57;
}

struct orvikkbd_mgmt_rule {
	u8 subtype;
	u8 len;
};

static const struct orvikkbd_mgmt_rule orvikkbd_mgmt_rules[] = {
	{ 0x02, 4 }, { 0x03, 8 }, { 0x04, 6 }, { 0x17, 7 },
	{ 0x08, 8 }, { 0x0a, 30 }, { 0x0c, 5 }, { 0x81, 3 },
};

static void orvikkbd_mgmt_message(struct orvikkbd_port *port, struct orvikkbd_module_info *m,
				  const u8 *msg, int len)
{
	u8 sub = len > 2 ? msg[2] : 0;
	unsigned int i;
	int known = 0;

	for (i = 0; i < ARRAY_SIZE(orvikkbd_mgmt_rules); i++) {
		if (orvikkbd_mgmt_rules[i].subtype != sub)
			continue;
		known = 1;
		if (orvikkbd_mgmt_rules[i].len != len) {
			/* The line is out of step; start it over. */
			orvikkbd_modreset(port);
			return;
		}
	}
	if (!known)
		return;

	if (sub == 0x81) {
		orvikkbd_sync_ack(port);
		return;
	}
	if (!m)
		return;

	switch (sub) {
	case 0x02:
		if (m->address != 0)
			return;
		m->address = msg[3];
		m->status = 4;
		port->devcount++;
		/* Supervision takes over from the setup watchdog. */
		if (port->devcount == 1)
			kest_timer_del(&port->setup_timer);
		kest_timer_mod(&m->sup_timer, orvikkbd_after_ms(ORVIKKBD_SUPERVISION_MS));
		orvikkbd_send4(port, 0x01, 0x03, m->address);
		break;
	case 0x03:
		memcpy(m->fw_version, &msg[4], 4);
		m->status = 5;
		orvikkbd_send4(port, 0x01, 0x04, m->address);
		break;
	case 0x04:
		m->hw_rev = msg[4];
		m->hw_type = msg[5];
		m->status = 6;
		orvikkbd_send4(port, 0x01, 0x17, m->address);
		break;
	case 0x17:
		m->prox_chip = msg[4];
		m->prox_revid = msg[5];
		m->prox_seqid = msg[6];
		m->status = 7;
		orvikkbd_send4(port, 0x01, 0x08, m->address);
		break;
	case 0x08:
		memcpy(m->bl_version, &msg[4], 4);
		m->status = 8;
		orvikkbd_send4(port, 0x01, 0x0a, m->address);
		break;
	case 0x0a:
		memset(m->serial, 0, sizeof(m->serial));
		memcpy(m->serial, &msg[4], 26);
		m->status = ORVIKKBD_STATUS_READY;
		orvikkbd_handshake_done(port, m);
		break;
	case 0x0c:
		m->pwr_state = msg[4] ? 1 : 2;
		orvikkbd_power_message(port, m->pwr_state);
		break;
	}
}

/*
 * Whether a message from a module pushes its supervision out. Once the
 * module is registered, any message proves it alive. Half-way through the
 * handshake only an answer that takes the handshake on counts: nothing asks
 * again for an answer lost on the line, so a module that goes on sending
 * keys or sensor data would otherwise stay half-registered for good (no
 * LED restore, no power state, no firmware check). Its supervision running
 * out restarts the line instead. The announce is left out: a repeated one
 * is ignored, and the one taken arms the timer itself.
 */
static bool orvikkbd_keeps_alive(const struct orvikkbd_module_info *m, u8 type, u8 sub)
{
	if (m->status == ORVIKKBD_STATUS_READY)
		return true;
	if (type != 0x01)
		return false;
	switch (sub) {
	case 0x03:
	case 0x04:
	case 0x17:
	case 0x08:
	case 0x0a:
		return true;
	default:
		return false;
	}
}

/*
 * msg holds len valid bytes; bytes a short frame lacks read as zero, as
 * they do in the zero-filled work record.
 */
void orvikkbd_parse_rxmsg(struct orvikkbd_port *port, const u8 *msg, int len)
{
	struct orvikkbd_module_info *m = NULL;
	u8 type, sub, addr;
	int idx;

	if (len < 1)
		return;
	type = msg[0];
	sub = len > 2 ? msg[2] : 0;
	addr = len > 3 ? msg[3] : 0;

	if (type == 0xff) {
		if (kestkb_fwimage)
			orvikkbd_fw_trigger(port);
		return;
	}
	if (port->upd_state != 0)
		return;
	if ((type & 0xf0) == 0x80)
		return;

	idx = orvikkbd_module_index(port, addr);
	if (idx >= 0) {
		m = &port->mod[idx];
	} else if (type != 0x01 && sub != 0x81) {
		KBD_LOG(KESTLOG_LEVEL_ERROR,
			"%s: Received message with bad module address from %.5s: 0x%02X,0x%02X,0x%02X,0x%02X ...",
			__func__, port->phys, type, len > 1 ? msg[1] : 0, sub, addr);
		return;
	}

	if (m && kest_timer_pending(&m->sup_timer) && orvikkbd_keeps_alive(m, type, sub))
		kest_timer_mod(&m->sup_timer, orvikkbd_after_ms(ORVIKKBD_SUPERVISION_MS));

	switch (type) {
	case 0x01:
		orvikkbd_mgmt_message(port, m, msg, len);
		break;
	case 0x03:
		if (port->input_enabled && m)
			orvikkbd_key_message(port, msg, len);
		break;
	case 0x04:
		if (port->input_enabled && m)
			orvikkbd_sensor_message(port, msg, len);
		break;
	default:
		break;
	}
}

/* Processor-driven main keyboard: frames become calls of the matrix driver. */
static void orvikkbd_filter_mainboard(const u8 *msg)
{
	int n;

	if (msg[0] == 0x01 && msg[2] == 0x06) {
		SetPowersafe(msg[4]);
	} else if (msg[0] == 0x02 && msg[1] == 0x07 && msg[2] == 0x01) {
		if (msg[4] == 0xfe) {
			for (n = 1; n <= 15; n++)
				LED_Setmode(n, msg[5], msg[6]);
		} else if (msg[4] == 0xff) {
			for (n = 1; n <= 63; n++)
				LED_Setmode(n, msg[5], msg[6]);
		} else {
			LED_Setmode(msg[4], msg[5], msg[6]);
		}
	}
	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: orvikkbd_filter_mainboard returned %d", __func__, 1);
}

int orvikkbd_send_msg(struct orvikkbd_port *port, const u8 *msg)
{
	struct orvikkbd_timestamp ts;
	unsigned long flags;
	u32 elapsed;
	int len, rest, i;

	if (!port)
		return -ENXIO;
	if (!port->serio && drive_mainboard_self && port == kbd_list[0] &&
	    port->devtype == ORVIKKBD_DEVTYPE_MAIN) {
		orvikkbd_filter_mainboard(msg);
		return 0;
	}
	if (!port->serio)
		return -ENXIO;
	if ((msg[1] & 0x80) && msg[0] != 0x83) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: Message length 0x%02X not supported",
			__func__, msg[1]);
		return -EINVAL;
	}
	len = msg[1];

	local_irq_save(flags);
	preempt_disable();
	for (i = 0; i < len; i++)
		serio_write(port->serio, msg[i]);
	orvikkbd_set_us_timestamp(&ts);
	elapsed = orvikkbd_us_elapsed(port->last_tx_us, ts.us);
	rest = (u32)port->tx_timreq > elapsed ? port->tx_timreq - (int)elapsed : 0;
	port->tx_timreq = ORVIKKBD_US_PER_BYTE * len + rest;
	port->last_tx_us = ts.us;
	preempt_enable();
	local_irq_restore(flags);

	if (kestlog_level_is_active(&kestlog_level_mem, LCE_KEYBOARD, KESTLOG_LEVEL_EDEBUG)) {
		char hex[100];

		orvikkbd_hexdump(hex, sizeof(hex), msg, len, len);
		kestlog_message(LCE_KEYBOARD, KESTLOG_LEVEL_EDEBUG, 0,
				TS_FMT ": msg sent to %s: %s, tx_timreq = %d",
				TS_ARGS(ts), port->phys, hex, port->tx_timreq);
	}
	return 0;
}

void orvikkbd_send_setup(unsigned long data)
{
	struct orvikkbd_port *port = (struct orvikkbd_port *)data;

	if (port->mod[0].status == 2) {
		if (port->devtype == ORVIKKBD_DEVTYPE_MAIN)
			orvikkbd_send4(port, 0x01, 0x01, 0x01);
		else if (port->devtype == ORVIKKBD_DEVTYPE_EXT)
			orvikkbd_send4(port, 0x01, 0x01, 0x02);
		port->mod[0].status = 3;
		/*
		 * The announces are the only answer to the setup. If they are
		 * lost (a corrupted frame), no supervision timer runs yet and
		 * nothing else would ever restart the line.
		 */
		kest_timer_set_fn(&port->setup_timer, orvikkbd_restart_modules);
		kest_timer_mod(&port->setup_timer, orvikkbd_after_ms(ORVIKKBD_SETUP_RETRY_MS));
		return;
	}
	/* No sync acknowledge in time: try the whole reset again later. */
	kest_timer_set_fn(&port->setup_timer, orvikkbd_restart_modules);
	kest_timer_mod(&port->setup_timer, orvikkbd_after_ms(ORVIKKBD_SETUP_RETRY_MS));
}
