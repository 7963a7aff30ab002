// SPDX-License-Identifier: GPL-2.0
/*
 * kest_dhsg receiver: pulses from the headset base on ndhsg_bus_in.
 *
 * Each falling edge (a pulse start; the input is active low) is stamped in
 * the edge interrupt. 208 us later the bit check looks whether the line is
 * still low, so a glitch shorter than that spoils the frame. 11.25 ms after
 * the first edge, a little more than the 10 ms frame plus the last pulse's
 * tolerance, the byte check decodes the stamps into a code.
 *
 * All three run in hard-irq context and share the receiver fields without
 * a lock: only the interrupt starts a frame (status 0 -> 1) and only the
 * byte check ends it (-> 0), so the status orders them.
 */
#include <linux/kernel.h>
#include <linux/gpio.h>
#include <linux/hrtimer.h>
#include <linux/input.h>
#include <linux/interrupt.h>
#include <linux/string.h>

#include "kesttvr_dhsg.h"
#include "kesttvr_dhsg_ioctl.h"

static inline ktime_t dhsg_us(u32 us)
{
	return ns_to_ktime((u64)us * NSEC_PER_USEC);
}

/* Microseconds from earlier to later on the clock that wraps at 1024 s. */
static u32 dhsg_us_since(u32 earlier, u32 later)
{
	return later >= earlier ? later - earlier : later + DHSG_US_WRAP - earlier;
}

irqreturn_t kesttvr_dhsg_rx_isr(int irq, void *data)
{
	struct dhsg_context *ctx = data;
	u32 t;

	if (!ctx) {
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Context ptr invalid", __func__);
		return IRQ_HANDLED;
	}
	if (!ctx->supported) {
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): DHSG not supported", __func__);
		return IRQ_HANDLED;
	}

	t = kesttvr_dhsg_now_us();
	hrtimer_start(&ctx->rx_bitcheck_timer, dhsg_us(DHSG_RX_BITCHECK_US), HRTIMER_MODE_REL);

	if (ctx->rx_status == DHSG_RX_IDLE) {
		hrtimer_start(&ctx->rx_bytecheck_timer, dhsg_us(DHSG_RX_BYTECHECK_US),
			      HRTIMER_MODE_REL);
		memset(ctx->rx_edge_us, 0, sizeof(ctx->rx_edge_us));
		ctx->rx_status = DHSG_RX_COLLECTING;
		ctx->rx_bitcnt = 0;
		ctx->rx_edge_us[0] = t;
	} else if (ctx->rx_status == DHSG_RX_COLLECTING) {
		/* Eight cells give at most eight pulses; an edge beyond the
		 * table is noise, and a frame with noise in it is no code. */
		if (ctx->rx_bitcnt + 1 < DHSG_RX_MAX_EDGES) {
			ctx->rx_bitcnt++;
			ctx->rx_edge_us[ctx->rx_bitcnt] = t;
		} else {
			ctx->rx_status = DHSG_RX_SPOILED;
		}
	}

	DHSG_LOG(KESTLOG_LEVEL_DEBUG,
		 "%s() done, rxmach.status = %d, rxmach.bitcnt = %d, timstamp = %d us",
		 __func__, ctx->rx_status, ctx->rx_bitcnt, (int)t);
	return IRQ_HANDLED;
}

enum hrtimer_restart rx_bitcheck_timer_expired(struct hrtimer *timer)
{
	struct dhsg_context *ctx = container_of(timer, struct dhsg_context, rx_bitcheck_timer);
	u32 now = kesttvr_dhsg_now_us();
	u32 diff = dhsg_us_since(ctx->rx_edge_us[ctx->rx_bitcnt], now);

	/* Still high (inactive) this soon after the falling edge: the pulse
	 * was far shorter than the 625 us of a real bit. */
	if (ctx->rx_status == DHSG_RX_COLLECTING && gpio_get_value(ctx->gpio_bus_in) != 0 &&
	    diff < DHSG_RX_MIN_PULSE_US)
		ctx->rx_status = DHSG_RX_SPOILED;

	DHSG_LOG(KESTLOG_LEVEL_DEBUG,
		 "%s() done, rxmach.status = %d, timstamp = %d us, timediff = %d us, bitcnt = %d",
		 __func__, ctx->rx_status, (int)now, (int)diff, ctx->rx_bitcnt);
	return HRTIMER_NORESTART;
}

static void dhsg_report_code(struct dhsg_context *ctx, int code)
{
	if (code == DHSG_CODE_A || code == DHSG_CODE_B) {
		unsigned int key = ctx->keycode[code];

		input_event(ctx->input, EV_KEY, key, 1);
		input_sync(ctx->input);
		input_event(ctx->input, EV_KEY, key, 0);
		input_sync(ctx->input);
		DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s(): Valid DHSG code1 received: 0x%04X", __func__,
			 code);
	} else {
		DHSG_LOG(KESTLOG_LEVEL_ERROR, "%s(): Invalid DHSG code received: 0x%04X", __func__,
			 code);
	}
}

enum hrtimer_restart rx_bytecheck_timer_expired(struct hrtimer *timer)
{
	struct dhsg_context *ctx = container_of(timer, struct dhsg_context, rx_bytecheck_timer);
	struct kesttvr_dhsg_rxdec dec;
	int code = 0;
	int i, delta, dev;

	if (ctx->rx_status == DHSG_RX_COLLECTING) {
		kesttvr_dhsg_rxdec_init(&dec, ctx->rx_edge_us[0]);
		for (i = 1; i <= ctx->rx_bitcnt; i++) {
			if (kesttvr_dhsg_rxdec_edge(&dec, &ctx->rx_edge_us[i], &delta, &dev)) {
				DHSG_LOG(KESTLOG_LEVEL_ERROR,
					 "%s(): Bitstart at invalid position, delta t = %d us",
					 __func__, dev);
				ctx->rx_status = DHSG_RX_IDLE;
				return HRTIMER_NORESTART;
			}
			DHSG_LOG(KESTLOG_LEVEL_EDEBUG,
				 "%s(): timediff[ %d ] = %d us,  delta t = %d us, cmd = 0x%02X",
				 __func__, i, delta, dev, dec.code);
		}
		code = dec.code;

		/* The ioctl reads this in process context; one aligned store. */
		if (READ_ONCE(ctx->test_capture) == KESTDHSG_CAPTURE_WAITING)
			WRITE_ONCE(ctx->test_capture,
				   (u32)code + KESTDHSG_CAPTURE_DECODED +
				   (ctx->hs_attached ? KESTDHSG_CAPTURE_ATTACHED : 0));
		else
			WRITE_ONCE(ctx->test_capture, 0);

		if (ctx->rx_hs_attached)
			dhsg_report_code(ctx, code);
	}

	DHSG_LOG(KESTLOG_LEVEL_DEBUG, "%s() done, rxmach.status = %d, timstamp = %d us, cmd = 0x%02X",
		 __func__, ctx->rx_status, (int)kesttvr_dhsg_now_us(), code);
	ctx->rx_status = DHSG_RX_IDLE;
	return HRTIMER_NORESTART;
}
