// SPDX-License-Identifier: GPL-2.0
/*
 * kest_dhsg: headset driver frame. The board table of GPIO lines, module
 * load and unload, headset-presence detection, the input device through
 * which the audio side asks for commands, the device node with its two
 * ioctls and the proc file.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/hrtimer.h>
#include <linux/input.h>
#include <linux/interrupt.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/of.h>
#include <linux/preempt.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "kesttvr_dhsg.h"
#include "kesttvr_dhsg_ioctl.h"
#include "kest_utils.h"

// Load fills one context, reached through dhsg_ctxt, from the board table and sets up only the
// lines the board has; flags in the context record each step, so one cleanup serves both a failed
// load and the unload. Presence runs in stages: the detect interrupt arms a timer, the timer
// samples the pin and stores the state, and a work item submits the init command and reports a
// switch event. That work, the sound events of the input device and the test ioctl all hand their
// commands to kesttvr_dhsg_tx_cmd().
#define DHSG_DRIVER_DESC "Tessmar Telvaro dhsg driver"

struct dhsg_context *dhsg_ctxt;
static struct kest_devnode *dhsg_devh;
static struct kest_procdev *dhsg_proch;

// Default key map. The 78 entries not listed are 0, KEY_RESERVED. Load copies it into the context
// because the input core may change entries through dev->keycode, which a const table could not
// take.
const u8 kesttvr_dhsg_keycode[DHSG_KEYMAP_SIZE] = {
	[DHSG_CODE_A] = KEY_A,
	[DHSG_CODE_B] = KEY_A,
};

// A line of -1 is one the board lacks, and load skips the GPIO and interrupt setup that depends on
// it.
static const struct {
	const char *compatible;
	u8 supported;
	int bus_out;
	int bus_in;
	int hs_ok;
} dhsg_boards[] = {
	{ "kest,imx6d-pelka", 1, 36, 32, 168 },
	{ "kest,am335x-sarno", 1, 13, 23, 22 },
	/* presence detection only */
	{ "kest,am335x-tamir", 0, -1, -1, 22 },
};

// On an unlisted board the defaults set by the caller stay, supported 0 and all lines -1: the
// module still loads with its input device, node and proc entry, but requests no pin.
static void dhsg_apply_board(struct dhsg_context *ctx)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(dhsg_boards); i++) {
		if (of_machine_is_compatible(dhsg_boards[i].compatible)) {
			ctx->supported = dhsg_boards[i].supported;
			ctx->gpio_bus_out = dhsg_boards[i].bus_out;
			ctx->gpio_bus_in = dhsg_boards[i].bus_in;
			ctx->gpio_hs_ok = dhsg_boards[i].hs_ok;
			return;
		}
	}
}

/* ---- presence detection ------------------------------------------------- */

irqreturn_t kesttvr_dhsg_detect_isr(int irq, void *data)
{
	struct dhsg_context *ctx = data;

	if (!ctx)
		return IRQ_HANDLED;
	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Headset detect irq", __func__);
	/* A bouncing contact re-arms the timer on every edge, so it is
	 * evaluated once, a second after its last edge. */
	kest_timer_mod(&ctx->detect_timer, jiffies + DHSG_DETECT_TICKS);
	return IRQ_HANDLED;
}

// Runs in softirq context, so sending and reporting are left to the work item. Only
// attached-to-attached stops early. At load the old state is 0, so a pin reading 1 gives was 0 and
// now 0, and the work is still scheduled to report the absence.
void kesttvr_dhsg_hsdetect(unsigned long data)
{
	struct dhsg_context *ctx = (struct dhsg_context *)data;
	u8 was = ctx->hs_attached;
	u8 now = gpio_get_value(ctx->gpio_hs_ok) == 0;	/* nheadset_ok is active low */

	ctx->hs_attached = now;
	ctx->rx_hs_attached = now;
	if (was && now) {
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): headset is set attached again", __func__);
		return;
	}
	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): headset is %s", __func__,
		 now ? "attached" : "detached");
	schedule_work(&ctx->detect_work);
}

void kesttvr_dhsg_detect_isr_bh(struct work_struct *work)
{
	struct dhsg_context *ctx = container_of(work, struct dhsg_context, detect_work);
	// Taken once, so that the command and the event agree even if the timer changes the state
	// meanwhile; such a change queues the work again.
	int attached = ctx->hs_attached;

	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Headset %s", __func__,
		 attached ? "attached" : "detached");
	// A board without the output line skips the command but still reports the switch.
	if (attached && ctx->gpio_bus_out >= 0) {
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Init DHSG hardware", __func__);
		kesttvr_dhsg_tx_cmd(ctx, DHSG_CMD_INIT);
	}
	input_event(ctx->input, EV_SW, SW_MICROPHONE_INSERT, attached);
	input_sync(ctx->input);
	DHSG_LOG(KESTLOG_LEVEL_DEBUG,
		 "%s(): input event created: type = 0x%08x, code = 0x%08x, value = 0x%08x", __func__,
		 EV_SW, SW_MICROPHONE_INSERT, attached);
}

/* ---- requests from the audio side ---------------------------------------- */

int kesttvr_dhsg_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	// The input core calls this with its event lock held and interrupts off, so nothing on this
	// path may sleep.
	struct dhsg_context *ctx = input_get_drvdata(dev);

	if (type == EV_SND) {
		if (code == SND_BELL)
			return kesttvr_dhsg_tx_cmd(ctx, DHSG_CMD_BELL);
		// For SND_TONE the value picks the command: 1 submits 0x22, 0 submits 0x11, the same byte
		// the detect work submits for a newly attached headset. SND_BELL ignores its value.
		if (code == SND_TONE)
			return kesttvr_dhsg_tx_cmd(ctx, value ? DHSG_CMD_TONE_ON : DHSG_CMD_INIT);
	}
	DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Unknown input event type or code", __func__);
	return -EINVAL;
}

/* ---- device node ----------------------------------------------------------- */

static long kestdhsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct dhsg_context *ctx = dhsg_ctxt;
	u8 byte;
	int ret;

	switch (cmd) {
	case KESTDHSG_IOC_SEND_TEST:
		if (get_user(byte, (u8 __user *)arg)) {
			DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): get_user() failed!", __func__);
			return -EFAULT;
		}
		// Reset before the command is submitted: done afterwards, it could wipe a capture that had
		// already arrived, and without it a reader could take the previous result for the new one.
		WRITE_ONCE(ctx->test_capture, KESTDHSG_CAPTURE_WAITING);
		ret = kesttvr_dhsg_tx_cmd(ctx, byte);
		if (ret)
			DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): TX of test-cmd filed failed!", __func__);
		return ret;
	case KESTDHSG_IOC_READ_TEST:
		// Does not wait and does not reset the capture; a caller that still gets
		// KESTDHSG_CAPTURE_WAITING has to ask again.
		if (put_user(READ_ONCE(ctx->test_capture), (u32 __user *)arg)) {
			DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): put_user() failed!", __func__);
			return -EFAULT;
		}
		return 0;
	default:
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Invalid IOCTL command: %d", __func__, (int)cmd);
		return -EINVAL;
	}
}

// The owner field keeps the module from being unloaded while a program has the node open.
static const struct file_operations kestdhsg_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kestdhsg_ioctl,
};

/* ---- proc -------------------------------------------------------------- */

static int kesttvr_dhsg_read_proc(struct seq_file *m, void *v)
{
	struct dhsg_context *ctx = dhsg_ctxt;

	seq_puts(m, "\n\n" DHSG_DRIVER_DESC "\n");
	if (!ctx) {
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): dhsg context not found", __func__);
		return 0;
	}
	// This is the state of the last timer run, so after a plug or unplug the old one shows until
	// the contact has been quiet for DHSG_DETECT_TICKS. Without a detect line it stays
	// "unplugged".
	seq_printf(m, "\nHeadset is %s\n\n", ctx->hs_attached ? "plugged in" : "unplugged");
	return 0;
}

static int proc_kesttvr_dhsg_open(struct inode *inode, struct file *file)
{
	return single_open(file, kesttvr_dhsg_read_proc, kest_pde_data(inode));
}

KEST_SEQ_PROC_OPS(kesttvr_dhsg_proc_fops, proc_kesttvr_dhsg_open);

/* ---- module ------------------------------------------------------------ */

static int dhsg_setup_gpio(int gpio, const char *label, int output, int *done)
{
	// On failure here *done stays 0, so the cleanup does not free a pin that was never obtained.
	if (gpio_request(gpio, label)) {
		printk(KERN_ERR "%s(): Failed to request GPIO_%d\n", __func__, gpio);
		return -EACCES;
	}
	*done = 1;
	if (output) {
		// Switching to output with value 0 starts the line at its rest level.
		if (gpio_direction_output(gpio, 0)) {
			printk(KERN_ERR "%s(): GPIO_%d can not be configured as output\n", __func__,
			       gpio);
			return -EACCES;
		}
		*done = 2;
		return 0;
	}
	if (gpio_direction_input(gpio)) {
		printk(KERN_ERR "%s(): GPIO_%d can not be configured as input\n", __func__, gpio);
		return -EACCES;
	}
	/* Not every GPIO block debounces; the pulse check copes without. */
	gpio_set_debounce(gpio, DHSG_DEBOUNCE_US);
	*done = 2;
	return 0;
}

// Has to be complete before input_register_device(): from then on events can reach
// kesttvr_dhsg_event(), which needs the driver data.
static void dhsg_setup_input(struct dhsg_context *ctx, struct input_dev *dev)
{
	unsigned int i;

	dev->name = ctx->name;
	dev->id.bustype = BUS_VIRTUAL;
	dev->id.version = 0x0100;
	input_set_drvdata(dev, ctx);
	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_SW, dev->evbit);
	// The input core passes on only events whose type and code bits are set, so a new sound
	// command needs its bit here as well as its case in the handler.
	__set_bit(EV_SND, dev->evbit);
	__set_bit(SND_BELL, dev->sndbit);
	__set_bit(SND_TONE, dev->sndbit);
	__set_bit(SW_HEADPHONE_INSERT, dev->swbit);
	__set_bit(SW_MICROPHONE_INSERT, dev->swbit);
	dev->keycode = ctx->keycode;
	dev->keycodesize = sizeof(ctx->keycode[0]);
	dev->keycodemax = ARRAY_SIZE(ctx->keycode);
	// Unused map entries set bit 0, KEY_RESERVED, which the input core clears at registration.
	for (i = 0; i < ARRAY_SIZE(ctx->keycode); i++)
		__set_bit(ctx->keycode[i], dev->keybit);
	dev->event = kesttvr_dhsg_event;
}

// Works from any point init can fail at, as well as at unload. The order follows who starts whom:
// user entry points, interrupts, detect timer, work, hrtimers, then the input device and last the
// pins.
void kesttvr_dhsg_cleanup(void)
{
	struct dhsg_context *ctx = dhsg_ctxt;
	unsigned long flags;

	if (!ctx)
		return;

	remove_devnode(&dhsg_devh);
	remove_procdevice(&dhsg_proch);

	/* From here no request starts a frame and a frame on the line stops
	 * at its next timer run: without this, a request written to the input
	 * device between the timer cancel and the unregistration below would
	 * leave the tx timer pending in freed memory. */
	local_irq_save(flags);
	preempt_disable();
	ctx->supported = 0;
	preempt_enable();
	local_irq_restore(flags);

	ctx->rx_hs_attached = 0;
	// free_irq() waits for a running handler, so after it no edge can re-arm the detect timer
	// deleted below.
	if (ctx->have_detect_irq)
		free_irq(ctx->detect_irq, ctx);
	if (ctx->have_rx_irq)
		free_irq(ctx->rx_irq, ctx);

	// The flag matters because this timer, unlike the hrtimers, is initialised only on boards with
	// a detect line. It goes before the work, which it schedules.
	if (ctx->have_detect_timer)
		kest_timer_del_sync(&ctx->detect_timer);
	/* The detect work submits commands, so it goes before the tx timer. */
	cancel_work_sync(&ctx->detect_work);
	hrtimer_cancel(&ctx->rx_bytecheck_timer);
	hrtimer_cancel(&ctx->rx_bitcheck_timer);
	hrtimer_cancel(&ctx->tx_timer);

	// Unregistering also drops the reference to the device, so input_free_device() is only for one
	// that was allocated but never registered.
	if (ctx->input_registered)
		input_unregister_device(ctx->input);
	else if (ctx->input)
		input_free_device(ctx->input);

	/* A frame stopped mid-pulse would leave the base a pulse that never
	 * ends; the line rests low. */
	if (ctx->have_gpio_out == 2)
		gpio_set_value(ctx->gpio_bus_out, 0);
	// Any nonzero value will do here: a pin whose direction call failed was still requested and
	// has to be freed.
	if (ctx->have_gpio_hs)
		gpio_free(ctx->gpio_hs_ok);
	if (ctx->have_gpio_in)
		gpio_free(ctx->gpio_bus_in);
	if (ctx->have_gpio_out)
		gpio_free(ctx->gpio_bus_out);
	kfree(ctx);
	dhsg_ctxt = NULL;
}

// Each step that needs undoing leaves a flag or pointer once it succeeds, and later failures all
// go through kesttvr_dhsg_cleanup(). A new step needs both its own mark and its undo there.
static int __init kesttvr_dhsg_init(void)
{
	struct dhsg_context *ctx;
	int err;

	ctx = kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx) {
		printk(KERN_ERR "%s(): Out of memory\n", __func__);
		return -ENOMEM;
	}
	// GPIO 0 is a valid number, so the zeroed memory would not read as "no line"; -1 has to be set
	// before the board table is applied.
	ctx->gpio_bus_out = -1;
	ctx->gpio_bus_in = -1;
	ctx->gpio_hs_ok = -1;
	ctx->supported = 0;
	memcpy(ctx->keycode, kesttvr_dhsg_keycode, sizeof(ctx->keycode));
	snprintf(ctx->name, sizeof(ctx->name), "%s", DHSG_DEVICE_NAME);
	// Set this early because the cleanup finds the context through it.
	dhsg_ctxt = ctx;
	dhsg_apply_board(ctx);

	/* Timers and the work item are initialised before anything can fail,
	 * so the cleanup may cancel them whatever step failed. */
	ctx->rx_status = DHSG_RX_IDLE;
	hrtimer_init(&ctx->rx_bytecheck_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ctx->rx_bytecheck_timer.function = rx_bytecheck_timer_expired;
	hrtimer_init(&ctx->rx_bitcheck_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ctx->rx_bitcheck_timer.function = rx_bitcheck_timer_expired;
	hrtimer_init(&ctx->tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ctx->tx_timer.function = txtimer_expired;
	INIT_WORK(&ctx->detect_work, kesttvr_dhsg_detect_isr_bh);

	if (ctx->gpio_bus_out >= 0) {
		err = dhsg_setup_gpio(ctx->gpio_bus_out, "dhsg_bus_out", 1, &ctx->have_gpio_out);
		if (err)
			goto fail;
	}
	if (ctx->gpio_bus_in >= 0) {
		err = dhsg_setup_gpio(ctx->gpio_bus_in, "dhsg->ndhsg_bus_in", 0, &ctx->have_gpio_in);
		if (err)
			goto fail;
	}
	if (ctx->gpio_hs_ok >= 0) {
		err = dhsg_setup_gpio(ctx->gpio_hs_ok, "dhsg->nheadset_ok", 0, &ctx->have_gpio_hs);
		if (err)
			goto fail;
	}

	ctx->input = input_allocate_device();
	if (!ctx->input) {
		printk(KERN_ERR "%s(): Failed to allocate input device\n", __func__);
		err = -EACCES;
		goto fail;
	}
	dhsg_setup_input(ctx, ctx->input);
	// Sound requests may arrive from here on, which is why the tx timer and the output pin are set
	// up earlier.
	err = input_register_device(ctx->input);
	if (err) {
		printk(KERN_ERR "%s(): Failed to register with input device\n", __func__);
		goto fail;
	}
	ctx->input_registered = 1;

	dhsg_proch = make_seq_procdev("kest", "dhsg", &kesttvr_dhsg_proc_fops, NULL);
	if (!dhsg_proch) {
		printk(KERN_ERR "%s(): proc filesystem initialization failed\n", __func__);
		err = -ENOMEM;
		goto fail;
	}
	dhsg_devh = make_devnode(0, 0, "kest", "dhsg", &kestdhsg_fops);
	if (!dhsg_devh) {
		printk(KERN_ERR "dev filesystem initialization failed\n");
		err = -ENOMEM;
		goto fail;
	}

	if (ctx->gpio_hs_ok >= 0) {
		/* The first run reports the presence found at load. */
		kest_timer_init(&ctx->detect_timer, kesttvr_dhsg_hsdetect, (unsigned long)ctx);
		// The detect interrupt is requested only further down, since its handler re-arms this
		// timer and needs it initialised.
		ctx->have_detect_timer = 1;
		kest_timer_mod(&ctx->detect_timer, jiffies + DHSG_DETECT_TICKS);
	}

	if (ctx->gpio_bus_in >= 0) {
		ctx->rx_irq = gpio_to_irq(ctx->gpio_bus_in);
		err = request_irq(ctx->rx_irq, kesttvr_dhsg_rx_isr, IRQF_TRIGGER_FALLING,
				  "dhsg_rx_irq", ctx);
		if (err) {
			printk(KERN_ERR "%s(): request_irq() failed on irq %d (dhsg rx)\n", __func__,
			       ctx->rx_irq);
			goto fail;
		}
		// Set only after success: freeing an interrupt that was not obtained would be an error.
		ctx->have_rx_irq = 1;
	}

	if (ctx->gpio_hs_ok >= 0) {
		ctx->hs_attached = 0;
		ctx->detect_irq = gpio_to_irq(ctx->gpio_hs_ok);
		// Both edges are needed, as plugging in and pulling out move the line in opposite
		// directions.
		err = request_irq(ctx->detect_irq, kesttvr_dhsg_detect_isr,
				  IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING, "dhsg_detect_irq", ctx);
		if (err) {
			printk(KERN_ERR "%s(): request_irq() failed on irq %d (dhsg detect)\n",
			       __func__, ctx->detect_irq);
			goto fail;
		}
		ctx->have_detect_irq = 1;
	}

	printk(KERN_DEBUG "%s driver loaded\n", ctx->name);
	return 0;

fail:
	// This frees ctx, so the lines after it use only err and __func__.
	kesttvr_dhsg_cleanup();
	printk(KERN_ERR "%s failed\n", __func__);
	return err;
}

static void __exit kesttvr_dhsg_exit(void)
{
	kesttvr_dhsg_cleanup();
	// Prints the constant because the name in the context is already freed.
	printk(KERN_DEBUG "%s driver removed\n", DHSG_DEVICE_NAME);
}

module_init(kesttvr_dhsg_init);
module_exit(kesttvr_dhsg_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(DHSG_DRIVER_DESC);
// Asks modprobe to load the logger and the node helpers first, whose functions this module calls.
MODULE_SOFTDEP("pre: kestlog kest_utils");
