/*
 * Kernel-side probes for the host layer's own tests: small pieces of
 * "driver" code compiled against the stand-in kernel API, each doing one
 * thing a test wants to watch the simulation judge.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/hrtimer.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/serio.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "hostk_probe.h"

/* Trace of callbacks in the order they ran, one character each; the timer, hrtimer and work
   callbacks that call note() share it. */
static char order[64];
static size_t norder;
static struct timer_list timers[4];
static struct hrtimer hrt;
static int hrt_runs;
static struct work_struct work;

static void note(char c)
{
	/* The last byte is kept for the terminator, so 63 tags fit and later ones are dropped
	   silently. */
	if (norder < sizeof(order) - 1)
		order[norder++] = c;
	order[norder] = '\0';
}

/* The tag travels in the timer's data word, so one callback serves every slot. */
static void timer_fn(unsigned long data)
{
	note((char)data);
}

/* Hands out the live buffer, not a copy: later callbacks and probe_clear_order() change what the
   caller sees. */
const char *probe_order(void)
{
	return order;
}

void probe_clear_order(void)
{
	norder = 0;
	order[0] = '\0';
}

/* Initialises the slot afresh, so the timer must not be pending. The index is not checked and must
   be 0 to 3; slots 2 and 3 are also used by the msleep and work probes. */
void probe_arm_timer(int i, unsigned long ticks_from_now, char tag)
{
	setup_timer(&timers[i], timer_fn, (unsigned long)tag);
	mod_timer(&timers[i], jiffies + ticks_from_now);
}

/* Changes tag and expiry without initialising again, so it also moves a timer that is still
   pending. The slot must have been set up before. */
void probe_rearm_timer(int i, unsigned long ticks_from_now, char tag)
{
	timers[i].data = (unsigned long)tag;
	mod_timer(&timers[i], jiffies + ticks_from_now);
}

/* Returns 1 if the timer was still pending and 0 if it was not. */
int probe_del_timer(int i)
{
	return del_timer(&timers[i]);
}

static enum hrtimer_restart hrt_fn(struct hrtimer *t)
{
	note('h');
	/* Runs 1 and 2 restart the timer 250 us later and run 3 ends it, so one start leaves "hhh" in
	   the trace. */
	if (++hrt_runs < 3) {
		hrtimer_forward_now(t, ns_to_ktime(250000));
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

void probe_start_hrtimer(unsigned long long ns)
{
	hrt_runs = 0;
	hrtimer_init(&hrt, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrt.function = hrt_fn;
	hrtimer_start(&hrt, ns_to_ktime(ns), HRTIMER_MODE_REL);
}

static void work_fn(struct work_struct *w)
{
	note('w');
}

static void queue_from_timer(unsigned long data)
{
	note('t');
	/* The work item is initialised on each expiry, so it must not still be queued from an earlier
	   one. */
	INIT_WORK(&work, work_fn);
	schedule_work(&work);
}

void probe_timer_queues_work(void)
{
	setup_timer(&timers[3], queue_from_timer, 0);
	mod_timer(&timers[3], jiffies + 1);
}

void probe_sleep_with_irqs_off(void)
{
	unsigned long flags;
	void *p;

	/* GFP_KERNEL may sleep, which is forbidden with interrupts off. The free waits until they are
	   restored, so the allocation is the only call under test. */
	local_irq_save(flags);
	p = kmalloc(16, GFP_KERNEL);
	local_irq_restore(flags);
	kfree(p);
}

void probe_atomic_alloc_with_irqs_off(void)
{
	unsigned long flags;
	void *p;

	/* Counterpart of the probe above: GFP_ATOMIC does not sleep, so this allocation is allowed
	   here. */
	local_irq_save(flags);
	p = kmalloc(16, GFP_ATOMIC);
	local_irq_restore(flags);
	kfree(p);
}

/* Timer callbacks run in atomic context, where msleep() is not allowed. */
static void sleepy_timer(unsigned long data)
{
	msleep(1);
}

void probe_msleep_in_timer(void)
{
	setup_timer(&timers[2], sleepy_timer, 0);
	mod_timer(&timers[2], jiffies + 1);
}

void probe_free_pending_timer(void)
{
	struct timer_list *t = kmalloc(sizeof(*t), GFP_KERNEL);

	setup_timer(t, timer_fn, 'x');
	mod_timer(t, jiffies + 10);
	kfree(t);
	/* The list still holds the freed timer; take it out again by hand
	 * is impossible, so the test resets the simulation afterwards. */
}

/* A serio driver that answers from its receive callback. */
static irqreturn_t echo_interrupt(struct serio *serio, unsigned char b, unsigned int flags)
{
	serio_write(serio, b);
	return IRQ_HANDLED;
}

/* The port is opened on connect, so received bytes can reach echo_interrupt(); a failed open is
   passed back as the result of the connect. */
static int echo_connect(struct serio *serio, struct serio_driver *drv)
{
	return serio_open(serio, drv);
}

static void echo_disconnect(struct serio *serio)
{
	serio_close(serio);
}

/* Binds only to RS232 ports with protocol 0x7e, whatever their id and extra; the zeroed entry ends
   the table. */
static const struct serio_device_id echo_ids[] = {
	{ .type = SERIO_RS232, .proto = 0x7e, .id = SERIO_ANY, .extra = SERIO_ANY },
	{ 0 }
};

static struct serio_driver echo_drv = {
	.driver = { .name = "echo" },
	.id_table = echo_ids,
	.interrupt = echo_interrupt,
	.connect = echo_connect,
	.disconnect = echo_disconnect,
};

int probe_register_echo(void)
{
	return __serio_register_driver(&echo_drv, THIS_MODULE, "echo");
}

void probe_unregister_echo(void)
{
	serio_unregister_driver(&echo_drv);
}

/* Returns the number of bytes that could not be copied, so 0 means success. */
unsigned long probe_copy_in(void *dst, const void *src, unsigned long n)
{
	return copy_from_user(dst, src, n);
}

/* A line follower: output 5 copies input 4 from its both-edge interrupt. */
static int follow_irqs;

static irqreturn_t follow_irq(int irq, void *dev_id)
{
	follow_irqs++;
	/* The level is read when the handler runs, not when the edge came, so output 5 takes the
	   current state of the input. */
	gpio_set_value(5, gpio_get_value(4));
	return IRQ_HANDLED;
}

/* Each step runs only if all before it succeeded, and the first error is returned. The interrupt
   comes last, so the handler finds both lines configured. */
int probe_gpio_follow_start(void)
{
	int err;

	follow_irqs = 0;
	err = gpio_request(4, "in");
	if (!err)
		err = gpio_request(5, "out");
	if (!err)
		err = gpio_direction_input(4);
	if (!err)
		err = gpio_direction_output(5, 0);
	if (!err)
		err = request_irq(gpio_to_irq(4), follow_irq,
				  IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING, "follow", &follow_irqs);
	return err;
}

void probe_gpio_follow_stop(void)
{
	/* The interrupt goes first because its handler uses both lines. The cookie must be the same
	   pointer that was given to request_irq(). */
	free_irq(gpio_to_irq(4), &follow_irqs);
	gpio_free(4);
	gpio_free(5);
}

int probe_gpio_follow_irqs(void)
{
	return follow_irqs;
}

int probe_gpio_request_again(void)
{
	return gpio_request(4, "again");
}
