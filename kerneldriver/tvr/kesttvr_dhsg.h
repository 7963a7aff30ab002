/*
 * kest_dhsg internals shared by its units:
 *   kesttvr_dhsg_linecode.c  the line code, pure functions over times
 *   kesttvr_dhsg_rx.c        receiver: edge interrupt, pulse and byte checks
 *   kesttvr_dhsg_tx.c        transmitter: the tx timer and the command queue
 *   kesttvr_dhsg_main.c      frame: boards, GPIOs, presence detection, input
 *                            device, device node with its ioctls, proc file
 *
 * Execution contexts (single-processor preemptive kernel): the edge and
 * presence interrupts and the three hrtimers run in hard-irq context, the
 * detect timer in softirq context, the detect work, the input event handler,
 * the ioctl and proc reads in process context. The only exclusion is local
 * interrupts and preemption disabled around the transmitter's queue and
 * phase fields; the receiver's fields are ordered by rx status alone.
 */
#ifndef KESTTVR_DHSG_H
#define KESTTVR_DHSG_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/hrtimer.h>
#include <linux/input.h>
#include <linux/interrupt.h>
#include <linux/workqueue.h>

#include "kest_compat.h"
#include "kestlog_kernel.h"
#include "kesttvr_dhsg_linecode.h"

#define DHSG_LOG(level, ...)							\
	do {									\
		if (kestlog_level_is_active(&kestlog_level_mem, LCE_DHSG, (level))) \
			kestlog_message(LCE_DHSG, (level), 0, __VA_ARGS__);	\
	} while (0)

#define DHSG_DEVICE_NAME "Telvaro-DHSG"
#define DHSG_KEYMAP_SIZE 80
#define DHSG_CODE_A 0x22
#define DHSG_CODE_B 0x44
#define DHSG_TXQ_SIZE 12

/* Commands to the headset base. */
#define DHSG_CMD_BELL 0x44
#define DHSG_CMD_TONE_ON 0x22
#define DHSG_CMD_INIT 0x11

#define DHSG_DETECT_TICKS 100
#define DHSG_DEBOUNCE_US 320

enum dhsg_rx_status {
	DHSG_RX_IDLE = 0,
	DHSG_RX_COLLECTING = 1,
	DHSG_RX_SPOILED = 3,
};

struct dhsg_context {
	u8 supported;
	u8 keycode[DHSG_KEYMAP_SIZE];
	struct input_dev *input;
	char name[64];
	u8 rx_hs_attached;	/* gate: codes raise events only while set */

	/* receiver */
	struct hrtimer rx_bytecheck_timer;
	struct hrtimer rx_bitcheck_timer;
	u32 rx_edge_us[DHSG_RX_MAX_EDGES];
	int rx_bitcnt;
	int rx_irq;
	int rx_status;
	u32 test_capture;

	/* transmitter */
	struct hrtimer tx_timer;
	int txq_wr;
	int txq_rd;
	u8 txq[DHSG_TXQ_SIZE];
	int tx_cmd;		/* 0 idle, else the command with the start bit */
	int tx_phase;
	int tx_level;		/* what the next run drives onto the line */
	u8 tx_retry;
	u32 tx_frame_start_us;
	u32 tx_pulse_start_us;
	u32 tx_next_pulse_us;
	u32 tx_last_run_us;
	int tx_last_phase;

	/* presence detection */
	int detect_irq;
	struct work_struct detect_work;
	u8 hs_attached;
	kest_timer_t detect_timer;

	int gpio_bus_out;	/* dhsg_bus_out, -1 when the board lacks it */
	int gpio_bus_in;	/* ndhsg_bus_in */
	int gpio_hs_ok;		/* nheadset_ok */

	/* what init set up, so that cleanup undoes exactly that (GPIOs: 1
	 * requested, 2 also configured) */
	int have_gpio_out;
	int have_gpio_in;
	int have_gpio_hs;
	int have_rx_irq;
	int have_detect_irq;
	int input_registered;
	int have_detect_timer;
};

extern struct dhsg_context *dhsg_ctxt;
extern const u8 kesttvr_dhsg_keycode[DHSG_KEYMAP_SIZE];

/* The driver's microsecond clock (wraps at DHSG_US_WRAP). */
static inline u32 kesttvr_dhsg_now_us(void)
{
	return kest_us_clock_mod1024();
}

/* kesttvr_dhsg_rx.c */
irqreturn_t kesttvr_dhsg_rx_isr(int irq, void *ctx);
enum hrtimer_restart rx_bitcheck_timer_expired(struct hrtimer *timer);
enum hrtimer_restart rx_bytecheck_timer_expired(struct hrtimer *timer);

/* kesttvr_dhsg_tx.c */
int kesttvr_dhsg_tx_cmd(struct dhsg_context *ctx, u8 cmd);
enum hrtimer_restart txtimer_expired(struct hrtimer *timer);

/* kesttvr_dhsg_main.c */
void kesttvr_dhsg_cleanup(void);
irqreturn_t kesttvr_dhsg_detect_isr(int irq, void *ctx);
void kesttvr_dhsg_hsdetect(unsigned long data);
void kesttvr_dhsg_detect_isr_bh(struct work_struct *work);
int kesttvr_dhsg_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);

#endif
