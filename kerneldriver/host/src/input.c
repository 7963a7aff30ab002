/*
 * The input core: device registration, the filtering the core applies
 * before an event reaches user space (capabilities, key state, repeats),
 * a record of every event a driver reports, and events written by user
 * space handed to the driver's event handler.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/bitops.h>
#include <linux/input.h>
#include <linux/slab.h>

#include "hostk_core.h"

/* Keeps a linked list of registered devices and a growing log of reported events in one static
   state. input_register_device() puts a device on the list, and the test side's lookups by name
   walk it. A driver's input_event() logs the event whether or not it gets through, and
   input_core_passes() sets its passed flag while updating the key and switch state held in the
   device. In the other direction hostk_input_write() filters an event and calls the driver's
   handler as if in atomic context. Reset frees the log but only forgets the devices. */
static struct {
	struct input_dev *inputs;
	struct hostk_input_event *events;
	size_t nevents, cap_events;
	struct hostk_injector fail_input_register;
	int ninputs;
} IN;

struct input_dev *input_allocate_device(void)
{
	return kzalloc(sizeof(struct input_dev), GFP_KERNEL);
}

void input_free_device(struct input_dev *dev)
{
	if (!dev)
		return;
	/* A registered device is still linked into IN.inputs, so freeing it would leave a dangling
	   pointer in the list. The call is reported and the memory kept. */
	if (dev->hostk_registered) {
		hostk_report_violation("input_free_device on a registered device");
		return;
	}
	kfree(dev);
}

void hostk_fail_input_register(int skip, int count)
{
	hostk_inject_set(&IN.fail_input_register, skip, count);
}

/* Marks only devices on the list at this moment. Nothing is unlinked or freed;
   input_unregister_device() reads the flag later and reports the wrong teardown order. */
void hostk_input_parent_removed(const struct device *parent)
{
	struct input_dev *in;

	for (in = IN.inputs; in; in = in->hostk_next)
		if (in->dev.parent == parent)
			in->hostk_sysfs_gone = 1;
}

static int bitmap_empty_(const unsigned long *bits, unsigned int nbits)
{
	unsigned int i;

	for (i = 0; i < nbits; i++)
		if (test_bit(i, bits))
			return 0;
	return 1;
}

int input_register_device(struct input_dev *dev)
{
	hostk_check_may_sleep("input_register_device()");
	/* Checked before the injector, so a double registration does not use up an injected failure. */
	if (dev->hostk_registered) {
		hostk_report_violation("input device registered twice");
		return -EINVAL;
	}
	/* Fails before anything in the device has changed, so the caller still owns it and can release
	   it with input_free_device(). */
	if (hostk_inject(&IN.fail_input_register))
		return -ENOMEM;
	/* As the real core: KEY_RESERVED is never reported. */
	__clear_bit(KEY_RESERVED, dev->keybit);
	__set_bit(EV_SYN, dev->evbit);
	dev->hostk_registered = 1;
	/* Numbers are not reused before a reset: register, unregister and register again gives 0, then
	   1. */
	dev->hostk_minor = IN.ninputs++;
	/* The LED handler binds to every device with EV_LED and fails on one
	 * that has no LED to drive. */
	if (test_bit(EV_LED, dev->evbit) && bitmap_empty_(dev->ledbit, LED_CNT))
		printk(KERN_ERR "input: failed to attach handler leds to device input%d, error: -6\n",
		       dev->hostk_minor);
	dev->hostk_next = IN.inputs;
	IN.inputs = dev;
	return 0;
}

/* Takes over the device and frees it, so the caller must neither touch it afterwards nor pass it
   to input_free_device(). */
void input_unregister_device(struct input_dev *dev)
{
	struct input_dev **pp;

	hostk_check_may_sleep("input_unregister_device()");
	if (dev->hostk_sysfs_gone)
		hostk_report_violation("WARNING: sysfs group 'power' not found for kobject 'event%d' "
				       "(input device unregistered after its parent device was removed)",
				       dev->hostk_minor);
	/* Walking the links rather than the nodes lets the head and a later device be unlinked by the
	   same assignment. */
	for (pp = &IN.inputs; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == dev) {
			*pp = dev->hostk_next;
			break;
		}
	}
	dev->hostk_registered = 0;
	/* The last reference goes with the unregistration. */
	kfree(dev);
}

/* Returns 1 when user space would see the event. It also updates the key and switch state, so it
   must run exactly once per reported event. For a supported key that is up, the values 1, 1, 2, 0,
   0 give 1, 0, 1, 1, 0: the second press and the second release change nothing and are dropped. */
static int input_core_passes(struct input_dev *dev, unsigned int type, unsigned int code,
			     int value)
{
	if (!dev->hostk_registered)
		return 0;
	/* Sync events need no capability bit, but the test above still drops them on an unregistered
	   device. */
	if (type == EV_SYN)
		return 1;
	if (type >= EV_CNT || !test_bit(type, dev->evbit))
		return 0;
	switch (type) {
	case EV_KEY:
		if (code >= KEY_CNT || !test_bit(code, dev->keybit))
			return 0;
		/* A repeat passes only while the key is held, and leaves the key state alone. */
		if (value == 2)
			return test_bit(code, dev->key);
		/* Both sides are reduced to 0 or 1, so any nonzero value other than 2 counts as a press. */
		if (!!test_bit(code, dev->key) == !!value)
			return 0;
		if (value)
			__set_bit(code, dev->key);
		else
			__clear_bit(code, dev->key);
		return 1;
	case EV_MSC:
		return code < MSC_CNT && test_bit(code, dev->mscbit);
	case EV_PWR:
		return 1;
	/* Only the capability is checked here; the LED on/off state is followed in
	   hostk_input_write(). */
	case EV_LED:
		return code < LED_CNT && test_bit(code, dev->ledbit);
	case EV_SW:
		/* Switches, like keys, pass only when their state changes. */
		if (code >= SW_CNT || !test_bit(code, dev->swbit) ||
		    !!test_bit(code, dev->sw) == !!value)
			return 0;
		if (value)
			__set_bit(code, dev->sw);
		else
			__clear_bit(code, dev->sw);
		return 1;
	/* The remaining types need only their bit in evbit; the code is not checked. */
	default:
		return 1;
	}
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct hostk_input_event *e;

	if (!dev) {
		hostk_report_violation("input_event on a NULL device");
		return;
	}
	/* The log grows from 256 entries to 512, 1024 and so on. realloc() may move it, so a pointer
	   from hostk_input_event_get() must not be kept across another input_event(). */
	if (IN.nevents == IN.cap_events) {
		size_t cap = IN.cap_events ? 2 * IN.cap_events : 256;
		struct hostk_input_event *n = realloc(IN.events, cap * sizeof(*n));

		if (!n)
			abort();
		IN.events = n;
		IN.cap_events = cap;
	}
	e = &IN.events[IN.nevents++];
	memset(e, 0, sizeof(*e));
	e->time_ns = hostk_now_ns();
	/* The name is copied, so the record stays readable after the device is freed. */
	snprintf(e->device, sizeof(e->device), "%s", dev->name ? dev->name : "");
	e->type = type;
	e->code = code;
	e->value = value;
	e->passed = input_core_passes(dev, type, code, value);
}

size_t hostk_input_event_count(void)
{
	return IN.nevents;
}

const struct hostk_input_event *hostk_input_event_get(size_t i)
{
	return i < IN.nevents ? &IN.events[i] : NULL;
}

/* The buffer is kept for reuse, and the devices keep their key state: a key held before the clear
   is still held, and another press of it is filtered. */
void hostk_input_clear_events(void)
{
	IN.nevents = 0;
}

static struct input_dev *input_find(const char *name)
{
	struct input_dev *d;

	/* Registration adds at the head, so of two devices with the same name the one registered last
	   is found. */
	for (d = IN.inputs; d; d = d->hostk_next)
		if (d->name && !strcmp(d->name, name))
			return d;
	return NULL;
}

int hostk_input_registered(const char *name)
{
	return input_find(name) != NULL;
}

int hostk_input_has_bit(const char *name, unsigned int type, unsigned int code)
{
	struct input_dev *d = input_find(name);

	if (!d)
		return 0;
	switch (type) {
	/* Type 0 asks about the event types themselves, so code is then an EV_ number looked up in
	   evbit. */
	case 0:
		return code < EV_CNT && test_bit(code, d->evbit);
	case EV_KEY:
		return code < KEY_CNT && test_bit(code, d->keybit);
	case EV_MSC:
		return code < MSC_CNT && test_bit(code, d->mscbit);
	case EV_LED:
		return code < LED_CNT && test_bit(code, d->ledbit);
	case EV_SW:
		return code < SW_CNT && test_bit(code, d->swbit);
	case EV_SND:
		return code < SND_CNT && test_bit(code, d->sndbit);
	default:
		return 0;
	}
}

int hostk_input_id(const char *name, uint16_t *bustype, uint16_t *vendor, uint16_t *product,
		   uint16_t *version)
{
	struct input_dev *d = input_find(name);

	if (!d)
		return -ENODEV;
	*bustype = d->id.bustype;
	*vendor = d->id.vendor;
	*product = d->id.product;
	*version = d->id.version;
	return 0;
}

int hostk_input_keymap(const char *name, unsigned int scancode)
{
	struct input_dev *d = input_find(name);

	if (!d || !d->keycode || scancode >= d->keycodemax)
		return -1;
	/* keycodesize is the width of one table entry in bytes: with size 2, scancode 3 reads bytes 6
	   and 7. Other widths give -1, like an unknown device or a scancode beyond the table. */
	switch (d->keycodesize) {
	case 1:
		return ((const u8 *)d->keycode)[scancode];
	case 2:
		return ((const u16 *)d->keycode)[scancode];
	case 4:
		return (int)((const u32 *)d->keycode)[scancode];
	default:
		return -1;
	}
}

/* Returns -ENODEV without such a device, 1 when the event is filtered or there is no handler, and
   0 when the handler ran. The handler's own result goes only to handler_result, which may be NULL. */
int hostk_input_write(const char *name, unsigned int type, unsigned int code, int value,
		      int *handler_result)
{
	struct input_dev *d = input_find(name);
	struct hostk_ctx_save cs;
	int pass, r;

	if (!d)
		return -ENODEV;
	if (type >= EV_CNT || !test_bit(type, d->evbit))
		return 1;
	switch (type) {
	case EV_MSC:
		pass = code < MSC_CNT && test_bit(code, d->mscbit);
		break;
	case EV_PWR:
	case EV_FF:
		pass = 1;
		break;
	case EV_LED:
		pass = code < LED_CNT && test_bit(code, d->ledbit) &&
		       !!test_bit(code, d->led) != !!value;
		/* The state changes before the handler runs, so a handler that reads d->led sees the new
		   setting. */
		if (pass) {
			if (value)
				__set_bit(code, d->led);
			else
				__clear_bit(code, d->led);
		}
		break;
	case EV_SND:
		pass = code < SND_CNT && test_bit(code, d->sndbit);
		break;
	default:
		pass = 0;
		break;
	}
	if (!pass || !d->event)
		return 1;
	/* The core calls the handler under the device's event lock, irqs off. */
	cs = hostk_ctx_enter(CTX_PROCESS, 1);
	/* The saved context covers the irq side; preemption is counted by hand. It must be lowered
	   again before hostk_ctx_leave(), which reports a callback that returns with preemption still
	   off. */
	hostk_cpu.preempt_depth++;
	r = d->event(d, type, code, value);
	hostk_cpu.preempt_depth--;
	hostk_ctx_leave(cs, 1, "input event handler");
	if (handler_result)
		*handler_result = r;
	/* Work the handler queued runs only after the atomic section has been left. */
	hostk_run_work_outside_loop();
	return 0;
}

void hostk_input_reset(void)
{
	free(IN.events);
	memset(&IN, 0, sizeof(IN));
}
