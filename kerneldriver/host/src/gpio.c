/*
 * GPIO lines and their interrupts: lines are requested, driven as outputs
 * (each change recorded with its time) or driven from outside as inputs;
 * an edge on an input raises the line's interrupt in hard-irq context.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

/* Keeps a table of GPIO lines that driver calls and the test side both act on. Driver outputs pass
   through gpio_output_change, which logs changes with their time and calls the watcher. Outside
   levels enter at hostk_gpio_drive, which on a matching edge runs the handler at once or, if a
   latency is drawn, later through hostk_at. All state sits in the static G. A line is expected to
   be requested, then given a direction, then driven, and its interrupt freed before the line;
   breaches are reported as violations. */
struct gpio_change {
	uint64_t time_ns;
	int level;
};

struct gpio_line {
	int requested;
	char label[32];
	int is_output;
	/* Output and input levels are kept apart; is_output decides which one gpio_get_value returns. */
	int out_level;
	int in_level;
	struct gpio_change *changes;
	size_t nchanges;
	hostk_gpio_watch_fn watch;
	void *watch_ctx;
	irq_handler_t handler;
	void *dev_id;
	unsigned long irqflags;
	/* A depth, not a flag: two disables need two enables. */
	int irq_disabled;
	size_t nirqs;
	int irq_waiting;	/* an edge waits for its (late) delivery */
	size_t nmerged;
	unsigned int debounce_us;
};

/* Interrupt numbers are this base plus the GPIO number, so GPIO 5 has interrupt 1005 and irq_line
   maps it back. */
#define HOSTK_IRQ_BASE 1000

static struct {
	struct gpio_line gpio[HOSTK_NGPIO];
	struct hostk_injector fail_request, fail_direction, fail_irq;
} G;

void hostk_fail_gpio_request(int skip, int count)
{
	hostk_inject_set(&G.fail_request, skip, count);
}

void hostk_fail_gpio_direction(int skip, int count)
{
	hostk_inject_set(&G.fail_direction, skip, count);
}

void hostk_fail_request_irq(int skip, int count)
{
	hostk_inject_set(&G.fail_irq, skip, count);
}

static struct gpio_line *gpio_line(unsigned int gpio, const char *what)
{
	if (gpio >= HOSTK_NGPIO) {
		hostk_report_violation("%s on invalid GPIO %u", what, gpio);
		return NULL;
	}
	return &G.gpio[gpio];
}

int gpio_request(unsigned int gpio, const char *label)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_request");

	if (!l)
		return -EINVAL;
	if (l->requested || hostk_inject(&G.fail_request))
		return -EBUSY;
	l->requested = 1;
	snprintf(l->label, sizeof(l->label), "%s", label ? label : "");
	return 0;
}

/* Misuse is reported but the line is freed anyway. Its levels and recorded changes stay for the
   test to read. */
void gpio_free(unsigned int gpio)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_free");

	if (!l)
		return;
	if (!l->requested)
		hostk_report_violation("gpio_free of GPIO %u that was not requested", gpio);
	if (l->handler)
		hostk_report_violation("gpio_free of GPIO %u with its interrupt still requested", gpio);
	l->requested = 0;
	l->is_output = 0;
}

int gpio_request_array(const struct gpio *array, size_t num)
{
	size_t i;
	int err;

	for (i = 0; i < num; i++) {
		err = gpio_request(array[i].gpio, array[i].label);
		if (err)
			goto undo;
		err = (array[i].flags & GPIOF_DIR_IN) ?
			gpio_direction_input(array[i].gpio) :
			gpio_direction_output(array[i].gpio, !!(array[i].flags & GPIOF_INIT_HIGH));
		if (err) {
			/* The failing entry was requested but is not covered by the undo loop, which starts
			   one below i. */
			gpio_free(array[i].gpio);
			goto undo;
		}
	}
	return 0;
undo:
	/* If entry 2 fails, this frees entry 1 and then entry 0. */
	while (i--)
		gpio_free(array[i].gpio);
	return err;
}

void gpio_free_array(const struct gpio *array, size_t num)
{
	while (num--)
		gpio_free(array[num].gpio);
}

int hostk_gpio_requested_count(void)
{
	int i, n = 0;

	for (i = 0; i < HOSTK_NGPIO; i++)
		n += G.gpio[i].requested;
	return n;
}

/* Reports use of an unrequested line but still returns it, so the caller's action takes effect.
   NULL means an invalid number. */
static struct gpio_line *gpio_owned(unsigned int gpio, const char *what)
{
	struct gpio_line *l = gpio_line(gpio, what);

	if (l && !l->requested)
		hostk_report_violation("%s on GPIO %u that was not requested", what, gpio);
	return l;
}

int gpio_direction_input(unsigned int gpio)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_direction_input");

	if (!l || hostk_inject(&G.fail_direction))
		return -EINVAL;
	l->is_output = 0;
	return 0;
}

static void gpio_output_change(struct gpio_line *l, unsigned int gpio, int level)
{
	struct gpio_change *c;

	level = !!level;
	/* An unchanged level is skipped only if the line is already an output with a record, so the
	   first drive and each switch from input are logged. */
	if (l->is_output && l->out_level == level && l->nchanges)
		return;
	l->out_level = level;
	c = realloc(l->changes, (l->nchanges + 1) * sizeof(*c));
	if (!c)
		abort();
	l->changes = c;
	l->changes[l->nchanges].time_ns = hostk_now_ns();
	l->changes[l->nchanges].level = level;
	l->nchanges++;
	if (l->watch)
		l->watch(l->watch_ctx, gpio, level);
}

int gpio_direction_output(unsigned int gpio, int value)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_direction_output");

	if (!l || hostk_inject(&G.fail_direction))
		return -EINVAL;
	gpio_output_change(l, gpio, value);
	/* Set after the change is recorded, because gpio_output_change looks at the old direction. */
	l->is_output = 1;
	return 0;
}

int gpio_get_value(unsigned int gpio)
{
	struct gpio_line *l = gpio_line(gpio, "gpio_get_value");

	if (!l)
		return 0;
	return l->is_output ? l->out_level : l->in_level;
}

void gpio_set_value(unsigned int gpio, int value)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_set_value");

	if (!l)
		return;
	if (!l->is_output) {
		hostk_report_violation("gpio_set_value on input GPIO %u", gpio);
		return;
	}
	gpio_output_change(l, gpio, value);
}

int gpio_to_irq(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? HOSTK_IRQ_BASE + (int)gpio : -EINVAL;
}

static struct gpio_line *irq_line(unsigned int irq, const char *what)
{
	if (irq < HOSTK_IRQ_BASE || irq >= HOSTK_IRQ_BASE + HOSTK_NGPIO) {
		hostk_report_violation("%s on unknown interrupt %u", what, irq);
		return NULL;
	}
	return &G.gpio[irq - HOSTK_IRQ_BASE];
}

/* One handler per line; a second request gets -EBUSY, with no sharing. */
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		void *dev_id)
{
	struct gpio_line *l = irq_line(irq, "request_irq");

	hostk_check_may_sleep("request_irq()");
	if (!l)
		return -EINVAL;
	if (hostk_inject(&G.fail_irq))
		return -ENOSPC;
	if (l->handler)
		return -EBUSY;
	l->handler = handler;
	l->dev_id = dev_id;
	l->irqflags = flags;
	/* Drops a disable depth left by the previous handler. */
	l->irq_disabled = 0;
	return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
	struct gpio_line *l = irq_line(irq, "free_irq");

	hostk_check_may_sleep("free_irq()");
	if (!l)
		return;
	/* A wrong dev_id is reported, and the handler is removed all the same. */
	if (!l->handler || l->dev_id != dev_id)
		hostk_report_violation("free_irq of interrupt %u not requested with this dev_id", irq);
	l->handler = NULL;
	l->dev_id = NULL;
	/* The queued delivery is keyed by the line. Left in place, it could reach a handler requested
	   later. */
	if (l->irq_waiting) {
		hostk_cancel_actions(l);
		l->irq_waiting = 0;
	}
}

void disable_irq_nosync(unsigned int irq)
{
	struct gpio_line *l = irq_line(irq, "disable_irq");

	if (l)
		l->irq_disabled++;
}

void disable_irq(unsigned int irq)
{
	if (hostk_cpu.ctx == CTX_HARDIRQ)
		hostk_report_violation("disable_irq from hard irq context waits for itself");
	disable_irq_nosync(irq);
}

/* Edges that came while the line was disabled are not replayed. */
void enable_irq(unsigned int irq)
{
	struct gpio_line *l = irq_line(irq, "enable_irq");

	if (!l)
		return;
	if (l->irq_disabled == 0)
		hostk_report_violation("unbalanced enable_irq of interrupt %u", irq);
	else
		l->irq_disabled--;
}

static void gpio_deliver_irq(unsigned int gpio)
{
	struct gpio_line *l = &G.gpio[gpio];
	struct hostk_ctx_save cs;

	/* Cleared before the handler runs, so an edge raised from inside it can be queued afresh. */
	l->irq_waiting = 0;
	/* Freed or disabled meanwhile: the edge is gone with it. */
	if (!l->handler || l->irq_disabled)
		return;
	/* Counts deliveries, not edges: merged and dropped edges are left out. */
	l->nirqs++;
	cs = hostk_ctx_enter(CTX_HARDIRQ, 1);
	l->handler(HOSTK_IRQ_BASE + (int)gpio, l->dev_id);
	hostk_ctx_leave(cs, 1, "interrupt handler");
}

/* Host actions are keyed by their ctx; a late interrupt's ctx is the
 * line's own slot, which no emulator's ctx can equal. */
static void gpio_late_irq(void *ctx)
{
	/* Pointer subtraction from the start of the table gives back the GPIO number. */
	gpio_deliver_irq((unsigned int)((struct gpio_line *)ctx - G.gpio));
}

void hostk_gpio_drive(unsigned int gpio, int level)
{
	struct gpio_line *l = gpio_line(gpio, "hostk_gpio_drive");
	uint64_t late;
	int old, edge_ok;

	if (!l)
		return;
	level = !!level;
	old = l->in_level;
	/* Stored before the checks below, so the level is right even when no interrupt follows. */
	l->in_level = level;
	if (old == level || l->is_output || !l->handler || l->irq_disabled)
		return;
	/* The edge must match the requested trigger: a fall to 0 needs IRQF_TRIGGER_FALLING. */
	edge_ok = (level && (l->irqflags & IRQF_TRIGGER_RISING)) ||
		  (!level && (l->irqflags & IRQF_TRIGGER_FALLING));
	if (!edge_ok)
		return;
	if (l->irq_waiting) {
		/* One pending bit per line: this edge merges into the last. */
		l->nmerged++;
		return;
	}
	late = hostk_latency_draw(HOSTK_LATENCY_IRQ, gpio, hostk_now_ns());
	/* With both triggers set, a rise delayed by 50 us and a fall 20 us after it give one handler
	   call, which reads level 0. The fall goes into nmerged. */
	if (late) {
		l->irq_waiting = 1;
		hostk_at(hostk_now_ns() + late, gpio_late_irq, l);
		return;
	}
	gpio_deliver_irq(gpio);
	hostk_run_work_outside_loop();
}

int hostk_gpio_level(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? gpio_get_value(gpio) : -1;
}

int hostk_gpio_is_output(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO && G.gpio[gpio].is_output;
}

const char *hostk_gpio_label(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO && G.gpio[gpio].requested ? G.gpio[gpio].label : NULL;
}

size_t hostk_gpio_change_count(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? G.gpio[gpio].nchanges : 0;
}

int hostk_gpio_change(unsigned int gpio, size_t i, uint64_t *time_ns, int *level)
{
	if (gpio >= HOSTK_NGPIO || i >= G.gpio[gpio].nchanges)
		return -1;
	*time_ns = G.gpio[gpio].changes[i].time_ns;
	*level = G.gpio[gpio].changes[i].level;
	return 0;
}

void hostk_gpio_watch(unsigned int gpio, hostk_gpio_watch_fn fn, void *ctx)
{
	if (gpio < HOSTK_NGPIO) {
		G.gpio[gpio].watch = fn;
		G.gpio[gpio].watch_ctx = ctx;
	}
}

size_t hostk_gpio_irq_count(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? G.gpio[gpio].nirqs : 0;
}

size_t hostk_gpio_irq_merged(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? G.gpio[gpio].nmerged : 0;
}

int gpio_set_debounce(unsigned int gpio, unsigned int debounce)
{
	struct gpio_line *l = gpio_owned(gpio, "gpio_set_debounce");

	if (!l)
		return -EINVAL;
	/* Kept for hostk_gpio_debounce_us to report; hostk_gpio_drive does not filter edges by it. */
	l->debounce_us = debounce;
	return 0;
}

unsigned int hostk_gpio_debounce_us(unsigned int gpio)
{
	return gpio < HOSTK_NGPIO ? G.gpio[gpio].debounce_us : 0;
}

void hostk_gpio_reset(void)
{
	int i;

	/* The change logs are the only heap memory in G, so they go before the table is cleared. */
	for (i = 0; i < HOSTK_NGPIO; i++)
		free(G.gpio[i].changes);
	memset(&G, 0, sizeof(G));
}
