/*
 * The core of the host kernel simulation: the one simulated CPU's execution
 * context, the record of faults the checks find, failure injection, and the
 * reset that starts every test from a clean kernel.
 *
 * One thread, one virtual clock. "Contexts" are modelled so the checks a
 * real kernel makes with lockdep and might_sleep() can be made here too:
 * timer callbacks run as softirq, serio bytes and hrtimers as hard irq,
 * work items and test calls as process context; local_irq_save() and
 * preempt_disable() nest as depths. What a real kernel would punish with a
 * hang or a splat is recorded as a violation for the test to assert on.
 */
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <linux/kernel.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>

#include "hostk_core.h"

struct hostk_cpu hostk_cpu;

static char **violations;
static size_t nviolations;

/* ---- failure injection ----------------------------------------------------- */

int hostk_inject(struct hostk_injector *in)
{
	if (in->count == 0)
		return 0;
	if (in->skip > 0) {
		in->skip--;
		return 0;
	}
	if (in->count > 0)
		in->count--;
	return 1;
}

void hostk_inject_set(struct hostk_injector *in, int skip, int count)
{
	in->skip = skip;
	in->count = count;
}

/* ---- violations ------------------------------------------------------------ */

void hostk_report_violation(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	char **v;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "hostk: VIOLATION: %s\n", buf);
	v = realloc(violations, (nviolations + 1) * sizeof(*v));
	if (!v)
		abort();
	violations = v;
	violations[nviolations++] = strdup(buf);
}

size_t hostk_violation_count(void)
{
	return nviolations;
}

const char *hostk_violation(size_t i)
{
	return i < nviolations ? violations[i] : NULL;
}

void hostk_clear_violations(void)
{
	size_t i;

	for (i = 0; i < nviolations; i++)
		free(violations[i]);
	free(violations);
	violations = NULL;
	nviolations = 0;
}


void hostk_violations_reset(void)
{
	hostk_clear_violations();
}

/* ---- contexts -------------------------------------------------------------- */

static const char *ctx_name(void)
{
	switch (hostk_cpu.ctx) {
	case CTX_SOFTIRQ:
		return "softirq (timer)";
	case CTX_HARDIRQ:
		return "hard irq";
	default:
		return "process";
	}
}

int hostk_atomic_now(void)
{
	return hostk_cpu.ctx != CTX_PROCESS || hostk_cpu.irq_depth > 0 || hostk_cpu.preempt_depth > 0;
}

void hostk_check_may_sleep(const char *what)
{
	if (hostk_atomic_now())
		hostk_report_violation("%s may sleep but runs in atomic context (%s, irqs off %d, preempt off %d)",
				       what, ctx_name(), hostk_cpu.irq_depth, hostk_cpu.preempt_depth);
}

void might_sleep(void)
{
	hostk_check_may_sleep("might_sleep()");
}

unsigned long hostk_local_irq_save(void)
{
	return (unsigned long)hostk_cpu.irq_depth++;
}

void hostk_local_irq_restore(unsigned long flags)
{
	hostk_cpu.irq_depth = (int)flags;
}

void preempt_disable(void)
{
	hostk_cpu.preempt_depth++;
}

void preempt_enable(void)
{
	if (hostk_cpu.preempt_depth == 0)
		hostk_report_violation("preempt_enable() without preempt_disable()");
	else
		hostk_cpu.preempt_depth--;
}

int in_interrupt(void)
{
	return hostk_cpu.ctx != CTX_PROCESS;
}

int in_atomic(void)
{
	return hostk_atomic_now();
}

struct hostk_ctx_save hostk_ctx_enter(enum hostk_ctx ctx, int irqs_off)
{
	struct hostk_ctx_save s = { hostk_cpu.ctx, hostk_cpu.irq_depth, hostk_cpu.preempt_depth };

	hostk_cpu.ctx = ctx;
	if (irqs_off)
		hostk_cpu.irq_depth++;
	return s;
}

void hostk_ctx_leave(struct hostk_ctx_save s, int irqs_off, const char *what)
{
	if (hostk_cpu.irq_depth != s.irq + (irqs_off ? 1 : 0) || hostk_cpu.preempt_depth != s.preempt)
		hostk_report_violation("%s returned with interrupts or preemption still disabled", what);
	hostk_cpu.ctx = s.ctx;
	hostk_cpu.irq_depth = s.irq;
	hostk_cpu.preempt_depth = s.preempt;
}


void hostk_cpu_reset(void)
{
	memset(&hostk_cpu, 0, sizeof(hostk_cpu));
}

/* ---- reset ------------------------------------------------------------------- */

void hostk_reset(void)
{
	hostk_violations_reset();
	hostk_cpu_reset();
	hostk_slab_reset();
	hostk_time_reset();
	hostk_work_reset();
	hostk_of_reset();
	hostk_firmware_reset();
	hostk_uaccess_reset();
	hostk_serio_reset();
	hostk_input_reset();
	hostk_kest_utils_reset();
	hostk_kestlog_reset();
	hostk_gpio_reset();
	hostk_latency_reset();
	hostk_trace_reset();
	hostk_dma_reset();
	hostk_edma_reset();
	hostk_io_reset();
	/* Last: the SoC models register their blocks with the bus. */
	hostk_soc_reset();
}

uint64_t hostk_cpu_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}
