/*
 * kest_kbdrv internals shared by its units:
 *   orvikkbd_link.c   serial framing, message parsing and sending
 *   orvikkbd_keys.c   keys, LEDs, sensors, line reset and the LED sync timer
 *   orvikkbd_fwupd.c  keyboard-module firmware download
 *   orvikkbd_main.c   module frame: serio binding, input device, ioctl, proc
 *
 * Execution contexts (written for a single-processor preemptive kernel):
 * bytes arrive in the serio interrupt path; complete frames are parsed, in
 * the order they arrived, on the driver's ordered work queue; timers run in
 * softirq context; the input event handler and the ioctl run for the
 * calling process. The only exclusion is disabling local interrupts around
 * short sections (sending a frame, the enable flag).
 */
#ifndef ORVIKKBD_H
#define ORVIKKBD_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/firmware.h>
#include <linux/input.h>
#include <linux/jiffies.h>
#include <linux/serio.h>
#include <linux/workqueue.h>

#include "kest_compat.h"
#include "kestlog_kernel.h"

#define KBD_LOG(level, ...)							\
	do {									\
		if (kestlog_level_is_active(&kestlog_level_mem, LCE_KEYBOARD, (level))) \
			kestlog_message(LCE_KEYBOARD, (level), 0, __VA_ARGS__);	\
	} while (0)

#define ORVIKKBD_DEVTYPE_MAIN 0x40
#define ORVIKKBD_DEVTYPE_EXT 0x41
#define ORVIKKBD_HWTYPE_MAIN 0x80
#define ORVIKKBD_HWTYPE_EXT 0x81

#define ORVIKKBD_NMODULES 3
#define ORVIKKBD_NLEDS 32
#define ORVIKKBD_RXBUF 128
#define ORVIKKBD_STATUS_READY 9
#define ORVIKKBD_STATUS_FWDL 0x80

/*
 * Timer intervals in milliseconds. The modules' timing was tuned on a HZ 100
 * kernel (the supervision is "3000 ticks" there); kernels of other HZ must
 * see the same times, so every interval is converted when a timer is armed.
 */
#define ORVIKKBD_SUPERVISION_MS 30000
#define ORVIKKBD_SETUP_MS 5000
#define ORVIKKBD_SETUP_AFTER_SYNC_MS 2000
#define ORVIKKBD_SETUP_RETRY_MS 25000
#define ORVIKKBD_LEDSYNC_MS 1000
/* LED refresh batches: ten frames (about 12 ms of line time) per 10 ms. */
#define ORVIKKBD_LEDREFRESH_MS 10

/* jiffies value interval_ms from now, for kest_timer_mod. */
#define orvikkbd_after_ms(ms) (jiffies + msecs_to_jiffies(ms))

/* Microsecond stamps wrap every 2000 s. */
#define ORVIKKBD_US_WRAP 2000000000u
#define ORVIKKBD_FRAME_GAP_US 30000u
#define ORVIKKBD_US_PER_BYTE 176

#define ORVIKKBD_FW_NAME "keymodfw.bin"
#define ORVIKKBD_FW_VERSION_OFFSET 144

struct orvikkbd_timestamp {
	u32 us;
	u16 ksec;
	u16 sec;
	u16 ms;
	u16 usec;
};
#define TS_FMT "%1d,%03d,%03d,%03dus"
#define TS_ARGS(ts) (ts).ksec, (ts).sec, (ts).ms, (ts).usec

struct orvikkbd_port;

struct orvikkbd_module_info {
	int address;
	int status;
	int pwr_state;
	u8 ready;
	kest_timer_t sup_timer;
	u8 hw_rev;
	u8 hw_type;
	char serial[27];
	u8 fw_version[4];
	u8 bl_version[4];
	u8 prox_chip;
	u8 prox_revid;
	u8 prox_seqid;
};

struct orvikkbd_led {
	u8 q;
	u8 p;
	u8 dirty;
};

struct orvikkbd_port {
	u16 keycode[256];
	int index;
	struct input_dev *input;
	struct serio *serio;
	struct work_struct reinit_work;
	char name[64];
	char phys[32];
	u8 devtype;
	u8 input_enabled;
	u8 sensors_disabled;
	int devcount;
	int tx_timreq;
	u32 last_tx_us;
	kest_timer_t setup_timer;
	kest_timer_t ledrefresh_timer;
	int upd_state;
	kest_timer_t upd_timer;
	int chunk_nr;
	int img_offset;
	struct orvikkbd_module_info mod[ORVIKKBD_NMODULES];
	struct orvikkbd_led ledshadow[ORVIKKBD_NMODULES][ORVIKKBD_NLEDS];
	u8 rxbuf[ORVIKKBD_RXBUF];
	int rx_idx;
	int rx_explen;
	u8 rx_lenbyte;
	u32 last_rx_us;
	/* parse work items queued and not yet finished with this port */
	atomic_t rx_inflight;
};

/* globals (orvikkbd_main.c, orvikkbd_keys.c, orvikkbd_fwupd.c) */
extern struct orvikkbd_port *kbd_list[2];
extern int drive_mainboard_self;
extern int orvikkbd_board;
extern struct input_dev *input_dev;
extern kest_timer_t ledsync_timer;
extern int ledsync_cnt;
extern u8 ledsync_request;
extern const u16 orvikkbd_keycode[256];
extern const struct firmware *fw_entry;
extern const u8 *kestkb_fwimage;
extern int codesize;
/* Frame parsing and line re-initialisation, one item at a time in queue order. */
extern struct workqueue_struct *orvikkbd_wq;

/* orvikkbd_link.c */
irqreturn_t orvikkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
void orvikkbd_rx(struct work_struct *work);
void orvikkbd_parse_rxmsg(struct orvikkbd_port *port, const u8 *msg, int len);
int orvikkbd_send_msg(struct orvikkbd_port *port, const u8 *msg);
void orvikkbd_set_us_timestamp(struct orvikkbd_timestamp *ts);
u32 orvikkbd_us_elapsed(u32 earlier, u32 later);
void orvikkbd_send_setup(unsigned long data);

/* orvikkbd_keys.c */
void orvikkbd_trigger_key_input_event(struct input_dev *dev, unsigned int code, int pressed);
void orvikkbd_trigger_input_event(struct input_dev *dev, unsigned int type, unsigned int code,
				  int value);
int orvikkbd_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
int orvikkbd_update_ledshadow(struct orvikkbd_port *port, const u8 *frame);
void orvikkbd_refresh_modleds(unsigned long data);
void orvikkbd_ledsync_timtic(unsigned long data);
void orvikkbd_modreset(struct orvikkbd_port *port);
void orvikkbd_reinit(struct work_struct *work);
void orvikkbd_restart_modules(unsigned long data);
void orvikkbd_clr_mod_info(struct orvikkbd_port *port);
void orvikkbd_init_module_record(struct orvikkbd_port *port, int i);
void orvikkbd_clear_ready_flags(struct orvikkbd_port *port);
void orvikkbd_key_message(struct orvikkbd_port *port, const u8 *msg, int len);
void orvikkbd_sensor_message(struct orvikkbd_port *port, const u8 *msg, int len);
void orvikkbd_power_message(struct orvikkbd_port *port, int pwr_state);

/* orvikkbd_fwupd.c */
void orvikkbd_load_fwimage(struct device *dev);
void orvikkbd_release_fwimage(void);
void orvikkbd_start_update(unsigned long data);
void orvikkbd_exec_update(unsigned long data);
void orvikkbd_fw_trigger(struct orvikkbd_port *port);
bool orvikkbd_fw_differs(const u8 *fw_version);

/* orvikkbd_main.c */
int orvikkbd_initialize(struct orvikkbd_port *port);
void disconnect_kbd(struct orvikkbd_port *port);
void orvikkbd_enable(struct orvikkbd_port *port, int on);

#endif
