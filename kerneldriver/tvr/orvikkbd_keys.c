// SPDX-License-Identifier: GPL-2.0
/*
 * Keys, LEDs and sensors: module messages become input events, requests
 * written to the input device go to the modules, and a shadow of every
 * module LED lets a module that registers again get its LEDs back. Also
 * the line reset and the LED sync timer that keeps the modules' blinking
 * in step.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/input.h>
#include <linux/jiffies.h>
#include <linux/of.h>
#include <linux/string.h>

#include "orvikkbd.h"

#define ORVIKKBD_LEDS_PER_TICK 10

/* Function keys: 15 per module, LED j of a module belongs to key j. */
#define FK(n) [n] = 0x200 + 15 * (((n) - 128) / 16) + ((n) % 16) - 1
// The base b must be a multiple of 16. The row fills b + 1 to b + 15 and leaves slot b empty, so
// FK(145), the first entry of row 144, becomes 0x200 + 15 * 1 + 1 - 1 = 0x20F.
#define FK_ROW(b)							\
	FK(b + 1), FK(b + 2), FK(b + 3), FK(b + 4), FK(b + 5), FK(b + 6),	\
	FK(b + 7), FK(b + 8), FK(b + 9), FK(b + 10), FK(b + 11),		\
	FK(b + 12), FK(b + 13), FK(b + 14), FK(b + 15)
#define SELF(n) [n] = n

// Indexed by the key number that orvikkbd_key_message works out; slots not listed hold 0. The
// seven function key rows yield 0x200 to 0x268 without gaps, and orvikkbd_led_request relies on
// the same numbering to find a key's LED.
const u16 orvikkbd_keycode[256] = {
	SELF(16), SELF(17), SELF(18), SELF(19), SELF(20), SELF(21), SELF(22),
	SELF(23), SELF(24),
	SELF(31), SELF(32), SELF(33), SELF(34), SELF(35), SELF(36),
	SELF(48), SELF(49), SELF(50), SELF(51), SELF(52), SELF(53), SELF(54),
	SELF(55), SELF(56), SELF(57), SELF(58), SELF(59),
	SELF(65), SELF(66), SELF(67),
	SELF(80), SELF(81), SELF(82), SELF(83), SELF(84), SELF(85), SELF(86),
	SELF(87), SELF(88),
	SELF(127),
	/* 129-143 are the main keyboard's keys, 0x200-0x20E */
	FK_ROW(128), FK_ROW(144), FK_ROW(160), FK_ROW(176), FK_ROW(192),
	FK_ROW(208), FK_ROW(224),
	[240] = 0x100,
};

void orvikkbd_trigger_key_input_event(struct input_dev *dev, unsigned int code, int pressed)
{
	// The sync ends the packet, so a press and a following release reach readers as separate
	// changes.
	input_report_key(dev, code, pressed);
	input_sync(dev);
	KBD_LOG(KESTLOG_LEVEL_DEBUG, "input event created: Key 0x%02X reported as %s",
		code, pressed ? "pressed" : "released");
}

void orvikkbd_trigger_input_event(struct input_dev *dev, unsigned int type, unsigned int code,
				  int value)
{
	input_event(dev, type, code, value);
	input_sync(dev);
	KBD_LOG(KESTLOG_LEVEL_DEBUG,
		"input event created: type = 0x%08x, code = 0x%08x, value = 0x%08x",
		type, code, value);
}

// The message needs at least four bytes: msg[2] selects the case before the length is tested, and
// the wrong-length logs print msg[0] to msg[3]. In key messages msg[3] is the module address,
// msg[4] is 0x81 for a press and counts as a release otherwise, and msg[5] is the key.
void orvikkbd_key_message(struct orvikkbd_port *port, const u8 *msg, int len)
{
	int addr, k, number;

	switch (msg[2]) {
	case 0x01:
	case 0x02:
		if (len != 6) {
			KBD_LOG(KESTLOG_LEVEL_ERROR,
				"%s: Received key message with wrong length from %.5s: 0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,0x%02X",
				__func__, port->phys, msg[0], msg[1], msg[2], msg[3],
				len > 4 ? msg[4] : 0, len > 5 ? msg[5] : 0);
			return;
		}
		if (msg[2] == 0x02) {
			/* The second bank (256 + k) has no key table. */
			KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: key 0x%02X of bank 2 from %.5s ignored",
				__func__, msg[5], port->phys);
			return;
		}
		addr = msg[3];
		k = msg[5];
		if (k & 0x80) {
			// An address above 1 shifts the key by 32 per module, two table rows. Key 0x81 gives
			// 129 at address 1, 129 + 64 - 48 = 145 at address 2 and 177 at address 3.
			number = 0x80 + (k & 0x1f);
			if (addr > 1)
				number += 32 * addr - 48;
		} else {
			number = k;
		}
		// The key table has 256 slots, and a function key from address 6 or higher comes to at
		// least 272. Key number 0 stands for no key.
		if (number == 0 || number > 255)
			return;
		orvikkbd_trigger_key_input_event(port->input, port->keycode[number],
						 msg[4] == 0x81);
		break;
	case 0x03:
		if (len != 5) {
			KBD_LOG(KESTLOG_LEVEL_ERROR,
				"%s: Received hook message with wrong length from %.5s: 0x%02X,0x%02X,0x%02X,0x%02X,0x%02X",
				__func__, port->phys, msg[0], msg[1], msg[2], msg[3],
				len > 4 ? msg[4] : 0);
			return;
		}
		// The hook message carries no key number, so slot 31 of the port's key table supplies the
		// code.
		orvikkbd_trigger_key_input_event(port->input, port->keycode[31], msg[4] == 0x81);
		break;
	default:
		break;
	}
}

void orvikkbd_sensor_message(struct orvikkbd_port *port, const u8 *msg, int len)
{
	// Set through MSC_SERIAL in orvikkbd_event. Messages are dropped here before their length is
	// looked at, so malformed ones are not logged either.
	if (port->sensors_disabled) {
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: Sensor Messages disabled", __func__);
		return;
	}
	switch (msg[2]) {
	case 0x01:
		if (len != 6) {
			KBD_LOG(KESTLOG_LEVEL_ERROR,
				"%s: Received motion message with wrong length from %.5s: 0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,0x%02X",
				__func__, port->phys, msg[0], msg[1], msg[2], msg[3],
				len > 4 ? msg[4] : 0, len > 5 ? msg[5] : 0);
			return;
		}
		// Both sides travel in one value, left in bit 16 and right in bit 0: left moving with
		// right still gives 0x10000, both moving 0x10001.
		orvikkbd_trigger_input_event(port->input, EV_MSC, MSC_GESTURE,
					     (msg[4] ? 0x10000 : 0) + (msg[5] ? 1 : 0));
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: Change of motion reported, left: %s right: %s",
			__func__, msg[4] ? "move,  " : "holdup,", msg[5] ? "move" : "holdup");
		break;
	case 0x02:
		if (len != 6) {
			KBD_LOG(KESTLOG_LEVEL_ERROR,
				"%s: Received brightness message with wrong length from %.5s: 0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,0x%02X",
				__func__, port->phys, msg[0], msg[1], msg[2], msg[3],
				len > 4 ? msg[4] : 0, len > 5 ? msg[5] : 0);
			return;
		}
		// The low byte comes first: 0x2C, 0x01 is 44 + 256 = 300.
		orvikkbd_trigger_input_event(port->input, EV_MSC, MSC_SCAN, msg[4] + 256 * msg[5]);
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: Brightness reported: %d", __func__,
			msg[4] + 256 * msg[5]);
		break;
	default:
		break;
	}
}

void orvikkbd_power_message(struct orvikkbd_port *port, int pwr_state)
{
	orvikkbd_trigger_input_event(port->input, EV_PWR, 2, pwr_state);
}

// Records an LED frame under the module and LED indexes that orvikkbd_refresh_modleds replays. It
// sends nothing, so callers can record a request while the line is busy with a download. A frame
// that is no LED command gives -EINVAL, an address or LED without a shadow entry -ENXIO, and in
// both cases the shadow is left unchanged.
int orvikkbd_update_ledshadow(struct orvikkbd_port *port, const u8 *frame)
{
	int mfirst, mlast, efirst, elast, mi, e;
	u8 addr = frame[3], n = frame[4];

	if (frame[0] != 0x02 || frame[1] != 0x07 || frame[2] != 0x01)
		return -EINVAL;

	if (port->devtype == ORVIKKBD_DEVTYPE_MAIN) {
		if (addr == 0xff)
			addr = 1;
		if (addr < 1 || addr > 3)
			return -ENXIO;
		mfirst = mlast = addr - 1;
		if (n == 0xfe) {
			efirst = 1;
			elast = 15;
		} else if (n == 0xff) {
			efirst = 0;
			elast = 31;
		} else if (n <= 32) {
			efirst = elast = n;
		} else {
			// LEDs above 32 are numbered 16 higher on the main line than in the shadow: 33 is
			// stored at 17 and 37 at 21. The refresh adds the 16 back.
			efirst = elast = n - 16;
		}
	} else if (port->devtype == ORVIKKBD_DEVTYPE_EXT) {
		if (addr == 0xff) {
			mfirst = 0;
			mlast = 2;
		} else if (addr >= 2 && addr <= 4) {
			// Extension modules have the bus addresses 2 to 4 and use the records 0 to 2.
			mfirst = mlast = addr - 2;
		} else {
			return -ENXIO;
		}
		if (n == 0xfe || n == 0xff) {
			efirst = 0;
			elast = 31;
		} else {
			efirst = elast = n;
		}
	} else {
		return -ENXIO;
	}
	// Keeps the loops below inside the shadow array. It catches 32 and anything from 48 up on the
	// main line (48 - 16 = 32), and single LEDs from 32 up on the extension line.
	if (elast >= ORVIKKBD_NLEDS)
		return -ENXIO;

	for (mi = mfirst; mi <= mlast; mi++) {
		for (e = efirst; e <= elast; e++) {
			// The dirty mark stays as it is, because the caller sends the frame itself; marks are
			// set when a module reports ready.
			port->ledshadow[mi][e].p = frame[5];
			port->ledshadow[mi][e].q = frame[6];
		}
	}
	return 0;
}

// Timer function that gives modules their LEDs back in two steps: a ready flag is turned into
// dirty marks on the module's LEDs, then dirty LEDs are sent in batches. The marks keep the
// position between runs, so a run that hits the limit rearms the timer and the next one carries on
// with what is left.
void orvikkbd_refresh_modleds(unsigned long data)
{
	struct orvikkbd_port *port = (struct orvikkbd_port *)data;
	int main_line = port->devtype == ORVIKKBD_DEVTYPE_MAIN;
	// devcount may exceed the number of records, so it is capped before it serves as an index
	// limit.
	int nmod = min(port->devcount, ORVIKKBD_NMODULES);
	int i, e, count = 0;

	for (i = 0; i < nmod; i++) {
		if (!port->mod[i].ready)
			continue;
		for (e = 0; e < ORVIKKBD_NLEDS; e++)
			port->ledshadow[i][e].dirty = 1;
		// Cleared once the marks are set; otherwise each batch would mark the whole module again
		// and the refresh would not end. A module that registers again later sets the flag anew
		// and gets a full refresh.
		port->mod[i].ready = 0;
	}

	for (i = 0; i < nmod; i++) {
		for (e = 1; e < ORVIKKBD_NLEDS; e++) {
			struct orvikkbd_led *led = &port->ledshadow[i][e];
			u8 frame[7];

			// Number 16 belongs to no key: the LEDs of the first 15 keys are 1 to 15, those of the
			// next 15 are 17 to 31.
			if (e == 16)
				continue;
			if (main_line && e > 21)
				break;
			if (!led->dirty)
				continue;
			/* Keep the line free for keys: ten frames per tick at most. */
			if (++count > ORVIKKBD_LEDS_PER_TICK) {
				kest_timer_mod(&port->ledrefresh_timer, orvikkbd_after_ms(ORVIKKBD_LEDREFRESH_MS));
				return;
			}
			frame[0] = 0x02;
			frame[1] = 0x07;
			frame[2] = 0x01;
			frame[3] = port->mod[i].address;
			// Reverses the mapping in orvikkbd_update_ledshadow: shadow entries 17 to 21 go out as
			// 33 to 37 on the main line.
			frame[4] = (main_line && e > 16) ? e + 16 : e;
			frame[5] = led->p;
			frame[6] = led->q;
			orvikkbd_send_msg(port, frame);
			led->dirty = 0;
		}
	}
}

static int orvikkbd_is_matrix_board(void)
{
	return orvikkbd_board == 2 || orvikkbd_board == 3;
}

// Compares the time since the last send with that frame's estimated transmit time. A missing port
// or serio counts as not sending, so an absent line does not hold up the sync.
static int orvikkbd_still_sending(const struct orvikkbd_port *port)
{
	struct orvikkbd_timestamp ts;

	if (!port || !port->serio)
		return 0;
	orvikkbd_set_us_timestamp(&ts);
	return orvikkbd_us_elapsed(port->last_tx_us, ts.us) <= (u32)port->tx_timreq;
}

// Counts ticks modulo 60, so with the one-second timer a sync goes out once a minute, or at the
// next tick after ledsync_request is set. It also starts the LED refresh for modules that have
// become ready.
void orvikkbd_ledsync_timtic(unsigned long data)
{
	static const u8 sync_msg[4] = { 0x01, 0x04, 0x02, 0xff };
	int i, m;

	ledsync_cnt = (ledsync_cnt + 1) % 60;
	// On matrix boards the tick does not rearm itself.
	if (!orvikkbd_is_matrix_board())
		kest_timer_mod(&ledsync_timer, orvikkbd_after_ms(ORVIKKBD_LEDSYNC_MS));

	if (ledsync_request || ledsync_cnt == 0) {
		/* Only the extension line is long enough to be worth waiting for. */
		if (orvikkbd_still_sending(kbd_list[1])) {
			// Keeps the sync pending: the counter will have moved past 0 by the next tick, and
			// without the request the sync would be put off for a whole minute.
			ledsync_request = 1;
		} else {
			for (i = 0; i < 2; i++) {
				if (!kbd_list[i] || !kbd_list[i]->serio)
					continue;
				orvikkbd_send_msg(kbd_list[i], sync_msg);
				KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: Sync Message sent to ser.port %d",
					__func__, kbd_list[i]->index);
			}
			// After a requested sync the minute starts over, so the next periodic one follows 60
			// ticks later.
			ledsync_cnt = 0;
			ledsync_request = 0;
		}
	}

	for (i = 0; i < 2; i++) {
		struct orvikkbd_port *port = kbd_list[i];
		int nmod, ready = 0;

		if (!port || port->devcount <= 0)
			continue;
		nmod = min(port->devcount, ORVIKKBD_NMODULES);
		for (m = 0; m < nmod; m++)
			ready |= port->mod[m].ready;
		// A refresh that is already scheduled is left alone, since rearming it would push its next
		// batch back.
		if (ready && !kest_timer_pending(&port->ledrefresh_timer))
			kest_timer_mod(&port->ledrefresh_timer, orvikkbd_after_ms(ORVIKKBD_LEDREFRESH_MS));
	}
}

void orvikkbd_init_module_record(struct orvikkbd_port *port, int i)
{
	struct orvikkbd_module_info *m = &port->mod[i];

	// The timer lives inside the record, so it has to be off the timer list before memset wipes
	// it, and it needs its function and port again afterwards.
	kest_timer_del(&m->sup_timer);
	memset(m, 0, sizeof(*m));
	kest_timer_init(&m->sup_timer, orvikkbd_restart_modules, (unsigned long)port);
}

// Forgets the registered modules but leaves the LED shadow untouched, which is what allows the
// LEDs to be restored after a reset.
void orvikkbd_clr_mod_info(struct orvikkbd_port *port)
{
	int i;

	if (!port)
		return;
	port->devcount = 0;
	for (i = 0; i < ORVIKKBD_NMODULES; i++)
		orvikkbd_init_module_record(port, i);
}

void orvikkbd_clear_ready_flags(struct orvikkbd_port *port)
{
	int i, n = port->devtype == ORVIKKBD_DEVTYPE_MAIN ? 1 : ORVIKKBD_NMODULES;

	for (i = 0; i < n; i++)
		port->mod[i].ready = 0;
}

// Resets the line and schedules the setup message five seconds later. During a firmware download
// no reset is sent and the module records stay; the ready flags are still cleared and the setup
// timer is still pushed back.
void orvikkbd_modreset(struct orvikkbd_port *port)
{
	static const u8 reset_msg[4] = { 0x01, 0x04, 0x09, 0xff };

	if (port->upd_state == 0) {
		orvikkbd_send_msg(port, reset_msg);
		// Has to come before orvikkbd_clr_mod_info, which zeroes devcount. Power state 0 is
		// reported just when modules were registered.
		if (port->devcount > 0)
			orvikkbd_trigger_input_event(port->input, EV_PWR, 2, 0);
		if (port->serio) {
			orvikkbd_clr_mod_info(port);
			// Set after the clearing, which would wipe it.
			port->mod[0].status = 1;
		} else {
			orvikkbd_initialize(port);
		}
		kest_timer_set_fn(&port->setup_timer, orvikkbd_send_setup);
	}
	orvikkbd_clear_ready_flags(port);
	kest_timer_mod(&port->setup_timer, orvikkbd_after_ms(ORVIKKBD_SETUP_MS));
}

// Runs as the supervision timer's function. The reset deletes that same timer, so kest_timer_del
// must not wait for a running callback to finish.
void orvikkbd_restart_modules(unsigned long data)
{
	struct orvikkbd_port *port = (struct orvikkbd_port *)data;

	if (port->serio)
		orvikkbd_modreset(port);
}

void orvikkbd_reinit(struct work_struct *work)
{
	// The work item is embedded in the port, so the port must not be freed while the item is
	// queued or running.
	struct orvikkbd_port *port = container_of(work, struct orvikkbd_port, reinit_work);
	struct orvikkbd_timestamp ts;

	switch (port->devtype) {
	case ORVIKKBD_DEVTYPE_MAIN:
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s called for Orvik main keyboard", __func__);
		break;
	case ORVIKKBD_DEVTYPE_EXT:
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s called for Orvik extension keyboards", __func__);
		break;
	default:
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s called for unknown keyboard", __func__);
		return;
	}
	orvikkbd_modreset(port);
	orvikkbd_set_us_timestamp(&ts);
	KBD_LOG(KESTLOG_LEVEL_DEBUG, TS_FMT ": RESET msg sent to %s ", TS_ARGS(ts), port->phys);
}

/* ---- requests written to the input device --------------------------------- */

static struct orvikkbd_port *orvikkbd_port_of_type(int slot, u8 devtype)
{
	struct orvikkbd_port *port = kbd_list[slot];

	return port && port->devtype == devtype ? port : NULL;
}

// The value holds the LED id in bits 16 to 25, frame[5] in bits 8 to 10 and frame[6] in bits 0 and
// 1: 0x02000102 is id 0x200 with 1 and 2. During a download nothing is sent and -1 comes back, but
// the shadow still takes the request for a later refresh.
static int orvikkbd_led_request(int value)
{
	unsigned int id = ((unsigned int)value >> 16) & 0x3ff;
	u8 frame[7] = { 0x02, 0x07, 0x01, 0, 0, ((unsigned int)value >> 8) & 7, value & 3 };
	struct orvikkbd_port *main_port, *ext;
	int ret = -1, busy;

	KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: EV_LED with value = 0x%08X received", __func__, value);

	if (id <= 0x20e) {
		main_port = orvikkbd_port_of_type(0, ORVIKKBD_DEVTYPE_MAIN);
		if (!main_port)
			return -ENODEV;
		busy = main_port->upd_state != 0;
		frame[3] = 1;
		// Function key ids 0x200 to 0x20E become LEDs 1 to 15; for lower ids the low byte is the
		// LED number itself.
		frame[4] = id >= 0x200 ? id - 0x200 + 1 : id & 0xff;
		if (!busy)
			ret = orvikkbd_send_msg(main_port, frame);
		orvikkbd_update_ledshadow(main_port, frame);
		// 0xFE and 0xFF address groups of LEDs, so they go to the extension line as well, with
		// 0xFF as the address for all its modules.
		if (id == 0xfe || id == 0xff) {
			ext = orvikkbd_port_of_type(1, ORVIKKBD_DEVTYPE_EXT);
			if (!ext)
				return -ENODEV;
			frame[3] = 0xff;
			if (!busy)
				ret = orvikkbd_send_msg(ext, frame);
			orvikkbd_update_ledshadow(ext, frame);
		}
		return ret;
	}

	ext = orvikkbd_port_of_type(1, ORVIKKBD_DEVTYPE_EXT);
	if (!ext)
		return -ENODEV;
	// Thirty keys per module: 0x20F is LED 1 at address 2, 0x21E (offset 15) skips 16 and is LED
	// 17 there, and 0x22D (offset 30) is LED 1 at address 3. The last id with a shadow entry is
	// 0x268.
	frame[3] = 2 + (id - 0x20f) / 30;
	frame[4] = (id - 0x20f) % 30 < 15 ? (id - 0x20f) % 30 + 1 : (id - 0x20f) % 30 + 2;
	if (ext->upd_state == 0)
		ret = orvikkbd_send_msg(ext, frame);
	orvikkbd_update_ledshadow(ext, frame);
	return ret;
}

static struct orvikkbd_port *orvikkbd_first_port(void)
{
	return kbd_list[0] ? kbd_list[0] : kbd_list[1];
}

// Code 1 sends one on/off value to both lines and returns the sum of the send results. Code 3
// carries one bit per module, bit 0 for the main keyboard and bit i + 1 for extension record i:
// 0x05 switches on the main keyboard and address 3, and switches off address 2.
static int orvikkbd_power_request(unsigned int code, int value)
{
	struct orvikkbd_port *first = orvikkbd_first_port();
	struct orvikkbd_port *ext = kbd_list[1];
	int i, ret = 0;

	if (code == 1)
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: setpwrsave with value = %d received",
			__func__, value);
	else
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: Event PWR_ENLED with value = 0x%02X received",
			__func__, value);

	if (!first) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: No device to send message to", __func__);
		return -ENODEV;
	}
	if (first->upd_state != 0) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: Device is Busy (Update)", __func__);
		return -EBUSY;
	}

	if (code == 1) {
		u8 msg[5] = { 0x01, 0x05, 0x06, 0xff, value != 0 };

		for (i = 0; i < 2; i++)
			if (kbd_list[i])
				ret += orvikkbd_send_msg(kbd_list[i], msg);
		return ret;
	}

	if (kbd_list[0]) {
		u8 msg[5] = { 0x01, 0x05, 0x14, 0x01, value & 1 };

		orvikkbd_send_msg(kbd_list[0], msg);
	}
	if (ext) {
		for (i = 0; i < min(ext->devcount, ORVIKKBD_NMODULES); i++) {
			u8 msg[5] = { 0x01, 0x05, 0x14, 2 + i, (value >> (i + 1)) & 1 };

			ret = orvikkbd_send_msg(ext, msg);
			if (ret)
				KBD_LOG(KESTLOG_LEVEL_DEBUG,
					"%s: orvikkbd_send_msg returned %d for elenment %d",
					__func__, ret, i);
		}
	}
	return -1;
}

// The input core calls this with the device's event lock held and interrupts off, so nothing below
// may sleep or report an event on the same device. The core ignores the return value.
int orvikkbd_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct orvikkbd_port *main_port;

	if (type == EV_MSC) {
		switch (code) {
		case MSC_SERIAL:
			main_port = orvikkbd_port_of_type(0, ORVIKKBD_DEVTYPE_MAIN);
			if (!main_port)
				return -ENODEV;
			main_port->sensors_disabled = value != 0;
			return -1;
		case MSC_PULSELED:
			return orvikkbd_led_request(value);
		case MSC_RAW: {
			u8 msg[5] = { 0x04, 0x05, 0x01, 0x01, value & 0xff };

			KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: setmosens with value = %d received",
				__func__, value);
			main_port = orvikkbd_port_of_type(0, ORVIKKBD_DEVTYPE_MAIN);
			if (!main_port)
				return -ENODEV;
			if (main_port->upd_state != 0)
				return -1;
			return orvikkbd_send_msg(main_port, msg);
		}
		// The core also passes the driver's own EV_MSC and EV_PWR reports to this handler.
		// MSC_GESTURE and MSC_SCAN end here, and EV_PWR code 2 fails the test below, so reports
		// are not mistaken for requests.
		default:
			return -1;
		}
	}
	if (type == EV_PWR && (code == 1 || code == 3))
		return orvikkbd_power_request(code, value);
	return -1;
}
