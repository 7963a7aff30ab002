// SPDX-License-Identifier: GPL-2.0
/*
 * Firmware download to the keyboard modules. A module with other firmware
 * than "keymodfw.bin" (or one that shows up in its boot loader) sends the
 * whole line to the boot loaders, which get the image in 128-byte chunks.
 * Chunks are not acknowledged: the pacing below is all the boot loader
 * gets, the frame's estimated transmit time plus a margin per chunk. The
 * normal start-up then registers the modules with their new firmware.
 */
#include <linux/kernel.h>
#include <linux/firmware.h>
#include <linux/jiffies.h>
#include <linux/string.h>

#include "orvikkbd.h"

#define ORVIKKBD_CHUNK 128
#define ORVIKKBD_UPD_WANTED_MS 3000
#define ORVIKKBD_UPD_BL_RETRY_MS 5000
#define ORVIKKBD_UPD_BL_READY_MS 1000
#define ORVIKKBD_UPD_START_MARGIN_MS 50
#define ORVIKKBD_UPD_CHUNK_MARGIN_MS 80

const struct firmware *fw_entry;
const u8 *kestkb_fwimage;
int codesize;

static const u8 *orvikkbd_fw_version(void)
{
	return kestkb_fwimage + ORVIKKBD_FW_VERSION_OFFSET;
}

bool orvikkbd_fw_differs(const u8 *fw_version)
{
	return memcmp(orvikkbd_fw_version(), fw_version, 4) != 0;
}

void orvikkbd_load_fwimage(struct device *dev)
{
	const struct firmware *fw = NULL;
	const u8 *v;

	if (fw_entry)
		return;
	if (request_firmware(&fw, ORVIKKBD_FW_NAME, dev) || !fw) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s(): FW image file %s not found!", __func__,
			ORVIKKBD_FW_NAME);
		return;
	}
	/* Without the version bytes there is nothing to compare against. */
	if (fw->size < ORVIKKBD_FW_VERSION_OFFSET + 4 || fw->size > INT_MAX) {
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s(): FW image file %s too short (%d bytes)",
			__func__, ORVIKKBD_FW_NAME, (int)min_t(size_t, fw->size, INT_MAX));
		release_firmware(fw);
		return;
	}
	fw_entry = fw;
	kestkb_fwimage = fw->data;
	codesize = (int)fw->size;
	v = orvikkbd_fw_version();
	KBD_LOG(KESTLOG_LEVEL_DEBUG,
		"%s(): FW image file %s found, Firmware Version = %u.%u%c%03u, codesize = %d bytes",
		__func__, ORVIKKBD_FW_NAME, v[0], v[1], v[2], v[3], codesize);
}

void orvikkbd_release_fwimage(void)
{
	const struct firmware *fw;
	unsigned long flags;

	/* A download in a timer may be reading the image: unhook it first. */
	local_irq_save(flags);
	fw = fw_entry;
	fw_entry = NULL;
	kestkb_fwimage = NULL;
	codesize = 0;
	local_irq_restore(flags);
	if (fw)
		release_firmware(fw);
}

/* An FF byte: a boot loader is ready (or a module sits in its boot loader). */
void orvikkbd_fw_trigger(struct orvikkbd_port *port)
{
	if (port->upd_state == 3)
		port->upd_state = 4;
	orvikkbd_start_update((unsigned long)port);
}

static unsigned long orvikkbd_upd_delay(const struct orvikkbd_port *port, int margin_ms)
{
	/*
	 * The next tick plus the frame's transmit time and the margin, rounded
	 * down to whole ticks: the boot loaders were timed against this on HZ
	 * 100, where it is 1 + (ms / 10).
	 */
	return 1 + (unsigned long)(port->tx_timreq / 1000 + margin_ms) * HZ / 1000;
}

void orvikkbd_start_update(unsigned long data)
{
	static const u8 to_bootloader[4] = { 0x01, 0x04, 0xff, 0xff };
	struct orvikkbd_port *port = (struct orvikkbd_port *)data;
	int i;

	if (!kestkb_fwimage)
		return;

	switch (port->upd_state) {
	case 1:
		port->upd_state = 2;
		kest_timer_set_fn(&port->upd_timer, orvikkbd_start_update);
		kest_timer_mod(&port->upd_timer, orvikkbd_after_ms(ORVIKKBD_UPD_WANTED_MS));
		break;
	case 4:
		kest_timer_set_fn(&port->upd_timer, orvikkbd_exec_update);
		kest_timer_mod(&port->upd_timer, orvikkbd_after_ms(ORVIKKBD_UPD_BL_READY_MS));
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: FW Update started on %.5s", __func__, port->phys);
		break;
	default:
		port->upd_state = 3;
		orvikkbd_send_msg(port, to_bootloader);
		orvikkbd_clr_mod_info(port);
		for (i = 0; i < ORVIKKBD_NMODULES; i++)
			port->mod[i].status = ORVIKKBD_STATUS_FWDL;
		/* Repeated until a boot loader answers with FF. */
		kest_timer_set_fn(&port->upd_timer, orvikkbd_start_update);
		kest_timer_mod(&port->upd_timer, orvikkbd_after_ms(ORVIKKBD_UPD_BL_RETRY_MS));
		break;
	}
}

static void orvikkbd_end_update(struct orvikkbd_port *port)
{
	static const u8 stop_msg[2] = { 0x82, 0x02 };

	orvikkbd_send_msg(port, stop_msg);
	port->upd_state = 0;
	orvikkbd_clr_mod_info(port);
}

void orvikkbd_exec_update(unsigned long data)
{
	struct orvikkbd_port *port = (struct orvikkbd_port *)data;
	u8 chunk[3 + ORVIKKBD_CHUNK];
	int n;

	switch (port->upd_state) {
	case 4: {
		u8 start[4] = { 0x81, 0x04, 0, 0x00 };

		start[2] = port->devtype == ORVIKKBD_DEVTYPE_MAIN ? 0x80 : 0x81;
		port->chunk_nr = 0;
		port->img_offset = 0;
		orvikkbd_send_msg(port, start);
		kest_timer_mod(&port->upd_timer,
			       jiffies + orvikkbd_upd_delay(port, ORVIKKBD_UPD_START_MARGIN_MS));
		port->upd_state = 6;
		KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: FW update START msg sent", __func__);
		break;
	}
	case 6:
		n = 0;
		if (kestkb_fwimage && port->img_offset < codesize)
			n = min(codesize - port->img_offset, ORVIKKBD_CHUNK);
		if (n > 0) {
			chunk[0] = 0x83;
			chunk[1] = 3 + n;
			chunk[2] = port->chunk_nr & 0xff;
			memcpy(&chunk[3], kestkb_fwimage + port->img_offset, n);
			port->img_offset += n;
			orvikkbd_send_msg(port, chunk);
			kest_timer_mod(&port->upd_timer,
				       jiffies + orvikkbd_upd_delay(port, ORVIKKBD_UPD_CHUNK_MARGIN_MS));
			port->chunk_nr++;
			KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: FW chunk # %d sent", __func__,
				port->chunk_nr);
		} else {
			orvikkbd_end_update(port);
			KBD_LOG(KESTLOG_LEVEL_DEBUG, "%s: FW update STOP msg sent", __func__);
		}
		break;
	default:
		KBD_LOG(KESTLOG_LEVEL_ERROR, "%s: Unknown status", __func__);
		orvikkbd_end_update(port);
		break;
	}
}
