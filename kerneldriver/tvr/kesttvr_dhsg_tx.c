// SPDX-License-Identifier: GPL-2.0
/*
 * kest_dhsg transmitter: commands to the headset base on dhsg_bus_out.
 *
 * One hrtimer steps through the pulse phases of a frame (odd phases end a
 * pulse, even ones start the next; 48 is the idle gap, 72 the pause after
 * a timing error). The timer is forwarded from its previous expiry, so
 * the schedule does not drift with interrupt latency; every run instead
 * measures its own lateness against that schedule, and a frame whose pulse
 * came out too long or too late is cancelled and sent again after 30 ms,
 * rather than reaching the base with a wrong bit.
 *
 * Submitters (ioctl, input event handler, detect work) and the timer share
 * the queue and the phase fields with local interrupts and preemption
 * disabled, which is all the exclusion a single-processor kernel needs.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/hrtimer.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>

#include "kesttvr_dhsg.h"

#define CREATE_TRACE_POINTS
#include "kesttvr_dhsg_trace.h"

static inline ktime_t dhsg_us(u32 us)
{
	return ns_to_ktime((u64)us * NSEC_PER_USEC);
}

int kesttvr_dhsg_tx_cmd(struct dhsg_context *ctx, u8 cmd)
{
	unsigned long flags;
	int queued = 0, ret = 0, next;

	if (!ctx) {
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Context ptr invalid", __func__);
		return -ENXIO;
	}
	if (!ctx->supported) {
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): DHSG not supported", __func__);
		return -ENXIO;
	}

	local_irq_save(flags);
	preempt_disable();
	if (ctx->tx_cmd) {
		next = (ctx->txq_wr + 1) % DHSG_TXQ_SIZE;
		if (next == ctx->txq_rd) {
			ret = -EBUSY;
		} else {
			ctx->txq[ctx->txq_wr] = cmd;
			ctx->txq_wr = next;
			queued = 1;
		}
	} else {
		ctx->tx_cmd = 0x80 | (cmd & 0x7f);
		ctx->tx_level = 1;
		ctx->tx_phase = DHSG_TX_PHASE_REQUESTED;
		hrtimer_start(&ctx->tx_timer, dhsg_us(DHSG_PULSE_US), HRTIMER_MODE_REL);
	}
	preempt_enable();
	local_irq_restore(flags);

	if (ret)
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Transmit queue overrun, new command ignored",
			 __func__);
	else if (queued)
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Command 0x%02X inserted into tx queue ",
			 __func__, cmd);
	return ret;
}

/* The start pulse begins now: drive it at once and time the frame from here. */
static void dhsg_tx_start_frame(struct dhsg_context *ctx, struct hrtimer *timer, const char *fn)
{
	u32 t;

	ctx->tx_cmd |= 0x80;
	gpio_set_value(ctx->gpio_bus_out, 1);
	ctx->tx_level = 0;
	ctx->tx_phase = 1;
	ctx->tx_retry = 0;
	t = kesttvr_dhsg_now_us();
	ctx->tx_frame_start_us = t;
	ctx->tx_pulse_start_us = t;
	/* One microsecond past the cell grid, so the start error of an
	 * on-time run reads -1 rather than 0; harmless within the budget. */
	ctx->tx_next_pulse_us = t + DHSG_PULSE_US + 1;
	hrtimer_forward_now(timer, dhsg_us(DHSG_PULSE_US));
	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Tx of command 0x%02X started, timestamp = %d us",
		 fn, ctx->tx_cmd & 0x7f, (int)t);
}

/* The helpers log under the name of the timer function they run for. */
static void dhsg_tx_timing_error(struct dhsg_context *ctx, struct hrtimer *timer, const char *fn,
				 int bitlength, int e, int allowed)
{
	if (bitlength) {
		trace_kest_dhsg_bitlength_error(e, allowed);
		DHSG_LOG(KESTLOG_LEVEL_DEBUG,
			 "%s(): delta_t = %03d,%03d us (bitlength), delta_t_allowed = +/- %d us, Tx of command 0x%02X canceled, Tx retry triggered.",
			 fn, e / 1000, e % 1000, allowed, ctx->tx_cmd & 0x7f);
	} else {
		trace_kest_dhsg_tx_sequence_error(e, allowed);
		DHSG_LOG(KESTLOG_LEVEL_DEBUG,
			 "%s(): delta_t = %03d,%03d us, delta_t_allowed = +/- %d us, Tx of command 0x%02X canceled, Tx retry triggered",
			 fn, e / 1000, e % 1000, allowed, ctx->tx_cmd & 0x7f);
	}
	hrtimer_forward_now(timer, dhsg_us(DHSG_TX_PAUSE_US));
	gpio_set_value(ctx->gpio_bus_out, 0);
	ctx->tx_level = 0;
	ctx->tx_retry = 1;
	ctx->tx_last_phase = ctx->tx_phase;
	ctx->tx_phase = DHSG_TX_PHASE_PAUSE;
}

/* End of a frame (or of the pause after an error): resend, send the next
 * queued command, or go idle. Returns whether the timer runs again. */
static int dhsg_tx_end_frame(struct dhsg_context *ctx, struct hrtimer *timer, const char *fn,
			     u32 now)
{
	if (ctx->tx_retry) {
		dhsg_tx_start_frame(ctx, timer, fn);
		return 1;
	}
	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Tx of command 0x%02X completed, timestamp = %d us",
		 fn, ctx->tx_cmd & 0x7f, (int)now);
	if (ctx->txq_rd == ctx->txq_wr) {
		ctx->tx_phase = DHSG_TX_PHASE_IDLE;
		ctx->tx_cmd = 0;
		return 0;
	}
	ctx->tx_cmd = ctx->txq[ctx->txq_rd];
	ctx->txq_rd = (ctx->txq_rd + 1) % DHSG_TXQ_SIZE;
	dhsg_tx_start_frame(ctx, timer, fn);
	return 1;
}

enum hrtimer_restart txtimer_expired(struct hrtimer *timer)
{
	struct dhsg_context *ctx = container_of(timer, struct dhsg_context, tx_timer);
	unsigned long flags;
	int again = 1, phase, next, level, e, allowed;
	u32 now, interval;

	local_irq_save(flags);
	preempt_disable();
	now = kesttvr_dhsg_now_us();
	if (!ctx->supported) {
		again = 0;
		goto out;
	}
	gpio_set_value(ctx->gpio_bus_out, ctx->tx_level);
	ctx->tx_last_run_us = now;
	phase = ctx->tx_phase;

	if (phase == DHSG_TX_PHASE_REQUESTED) {
		ctx->tx_level = 0;
		ctx->tx_phase = 1;
		ctx->tx_retry = 0;
		ctx->tx_frame_start_us = now;
		ctx->tx_pulse_start_us = now;
		ctx->tx_next_pulse_us = now + DHSG_PULSE_US + 1;
		hrtimer_forward_now(timer, dhsg_us(DHSG_PULSE_US));
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Tx of command 0x%02X started, timestamp = %d us",
			 __func__, ctx->tx_cmd & 0x7f, (int)now);
		goto out;
	}

	/* The frame's times stay on one side of the clock's wrap. */
	if (ctx->tx_frame_start_us > now)
		now += DHSG_US_WRAP;

	if (phase & 1) {
		e = (int)(now - ctx->tx_pulse_start_us) - DHSG_PULSE_US;
		allowed = DHSG_TX_BITLEN_TOLERANCE_US;
		if (e > allowed || e < -allowed) {
			dhsg_tx_timing_error(ctx, timer, __func__, 1, e, allowed);
			goto out;
		}
	} else {
		allowed = kesttvr_dhsg_tx_seq_tolerance(phase);
		e = (int)(now - ctx->tx_next_pulse_us);
		if (phase <= DHSG_TX_SEQ_CHECK_MAX_PHASE && (e > allowed || e < -allowed)) {
			dhsg_tx_timing_error(ctx, timer, __func__, 0, e, allowed);
			goto out;
		}
	}

	if (phase >= DHSG_TX_PHASE_GAP) {
		again = dhsg_tx_end_frame(ctx, timer, __func__, now);
		goto out;
	}

	next = kesttvr_dhsg_tx_next_phase(ctx->tx_cmd, phase + 1, &level, &interval);
	if ((phase + 1) & 1)
		ctx->tx_pulse_start_us = now;
	ctx->tx_level = level;
	ctx->tx_last_phase = phase;
	ctx->tx_phase = next;
	ctx->tx_next_pulse_us += interval;
	hrtimer_forward_now(timer, dhsg_us(interval));
	DHSG_LOG(KESTLOG_LEVEL_DEBUG,
		 "%s() done, phase_cnt %d -> %d, tx_timer forwarded for %d us, timestamp = %d us, delta_t = %d us (allowed: +/- %d us)",
		 __func__, phase, next, (int)interval, (int)now, e, allowed);

out:
	preempt_enable();
	local_irq_restore(flags);
	if (!ctx->supported)
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): DHSG not supported", __func__);
	return again ? HRTIMER_RESTART : HRTIMER_NORESTART;
}
