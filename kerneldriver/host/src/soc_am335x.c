/*
 * Register models of the AM335x blocks the key matrix scanner touches:
 *
 *  - the peripheral clock manager: the McSPI0 clock control register, whose
 *    idle status needs a read after enabling before the module answers;
 *  - McSPI0: soft reset (registers ignore writes until the reset-done bit
 *    has been seen), channel 0 set-up, and the FIFO data window the DMA
 *    feeds; what is shifted out goes to the board as one burst per access;
 *  - GPIO banks 0 and 1: their data-in registers read the board's pins;
 *  - the dual-mode timers 2-7 with their functional clocks: counter,
 *    auto-reload, trigger, interrupt status and enable; the overflow of
 *    timers 4-7 raises EDMA events 48-51 while the overflow interrupt is
 *    enabled and its status was acknowledged since the last one.
 *
 * The OMAP timer API of the boards' kernel (plat/dmtimer.h) is implemented
 * here on top of the timer model, as the kernel's own driver does on the
 * registers. Accessing a block whose clock is off is a bus fault on the
 * board and a reported fault here.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/clk.h>
#include <linux/err.h>
#include <linux/of.h>
#include <plat/dmtimer.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

/* ---- the board ---------------------------------------------------------------- */

static struct {
	const struct hostk_am335x_board *ops;
	void *ctx;
} B;

void hostk_am335x_set_board(const struct hostk_am335x_board *board, void *ctx)
{
	B.ops = board;
	B.ctx = ctx;
}

static u32 get32(const uint8_t *d, size_t n)
{
	u32 v = 0;
	size_t i;

	for (i = 0; i < n && i < 4; i++)
		v |= (u32)d[i] << (8 * i);
	return v;
}

static void put32(uint8_t *d, size_t n, u32 v)
{
	size_t i;

	for (i = 0; i < n; i++)
		d[i] = i < 4 ? (uint8_t)(v >> (8 * i)) : 0;
}

/* ---- clock manager ----------------------------------------------------------- */

#define CM_PER_SIZE 0x2000u
#define CM_PER_SPI0_CLKCTRL 0x4cu

static struct {
	u32 spi0_modulemode;
	int spi0_idlest_reads;	/* reads left before the module reports functional */
	int spi0_on;
	int stuck;		/* the module never leaves its transition */
} CM;

static void cm_read(void *ctx, uint32_t off, uint8_t *d, size_t n)
{
	u32 v = 0;

	if (off == CM_PER_SPI0_CLKCTRL) {
		if (CM.spi0_modulemode == 2 && (CM.spi0_idlest_reads > 0 || CM.stuck)) {
			if (CM.spi0_idlest_reads > 0)
				CM.spi0_idlest_reads--;
			v = 0x30000u | CM.spi0_modulemode;	/* still in transition */
		} else {
			v = CM.spi0_modulemode | (CM.spi0_modulemode == 2 ? 0 : 0x30000u);
			CM.spi0_on = CM.spi0_modulemode == 2;
		}
	}
	put32(d, n, v);
}

static void cm_write(void *ctx, uint32_t off, const uint8_t *d, size_t n)
{
	if (off == CM_PER_SPI0_CLKCTRL) {
		CM.spi0_modulemode = get32(d, n) & 3;
		CM.spi0_idlest_reads = CM.spi0_modulemode == 2 ? 1 : 0;
		if (CM.spi0_modulemode != 2)
			CM.spi0_on = 0;
	}
}

static const struct hostk_mmio_ops cm_ops = { cm_read, cm_write };

/* ---- McSPI0 ------------------------------------------------------------------- */

#define MCSPI_SIZE 0x1000u
#define MCSPI_SYSCONFIG 0x110u
#define MCSPI_SYSSTATUS 0x114u
#define MCSPI_WAKEUPENABLE 0x120u
#define MCSPI_SYST 0x124u
#define MCSPI_MODULCTRL 0x128u
#define MCSPI_CH0CONF 0x12cu
#define MCSPI_CH0STAT 0x130u
#define MCSPI_CH0CTRL 0x134u
#define MCSPI_TX0 0x138u
#define MCSPI_DAFTX 0x180u
#define MCSPI_DAFTX_END 0x1a0u

#define MCSPI_MODULCTRL_FDAA 0x100u
#define MCSPI_CONF_WL(c) (((c) >> 7) & 0x1fu)
#define MCSPI_CONF_TRM(c) (((c) >> 12) & 3u)
#define MCSPI_CONF_FFEW 0x08000000u

static struct {
	u32 sysconfig, modulctrl, ch0conf, ch0ctrl, syst, wakeupenable;
	int in_reset;		/* soft reset requested, done-bit not yet seen */
	int reset_stuck;	/* the reset never completes */
	int reset_seen;		/* a completed soft reset since power-up */
	uint64_t shifted, dropped;
} SPI;

static int spi_configured(void)
{
	/* 8-bit words, not receive-only, transmit FIFO on, channel enabled,
	 * master, FIFO reached through the data window. */
	return SPI.reset_seen && !SPI.in_reset && CM.spi0_on &&
	       MCSPI_CONF_WL(SPI.ch0conf) == 7 && MCSPI_CONF_TRM(SPI.ch0conf) != 1 &&
	       (SPI.ch0conf & MCSPI_CONF_FFEW) && (SPI.ch0ctrl & 1) &&
	       !(SPI.modulctrl & 0x4u) && (SPI.modulctrl & MCSPI_MODULCTRL_FDAA);
}

static int spi_clock_check(const char *what)
{
	if (!CM.spi0_on) {
		hostk_report_violation("McSPI0 %s with its module clock off", what);
		return 0;
	}
	return 1;
}

static void spi_read(void *ctx, uint32_t off, uint8_t *d, size_t n)
{
	u32 v = 0;

	if (!spi_clock_check("read")) {
		put32(d, n, 0);
		return;
	}
	switch (off) {
	case MCSPI_SYSCONFIG: v = SPI.sysconfig; break;
	case MCSPI_SYSSTATUS:
		/* The first look after a reset request finds it still running. */
		if (SPI.in_reset == 2 || (SPI.in_reset && SPI.reset_stuck)) {
			SPI.in_reset = 1;
			v = 0;
		} else {
			if (SPI.in_reset)
				SPI.reset_seen = 1;
			SPI.in_reset = 0;
			v = 1;
		}
		break;
	case MCSPI_WAKEUPENABLE: v = SPI.wakeupenable; break;
	case MCSPI_SYST: v = SPI.syst; break;
	case MCSPI_MODULCTRL: v = SPI.modulctrl; break;
	case MCSPI_CH0CONF: v = SPI.ch0conf; break;
	case MCSPI_CH0STAT: v = 0x6u; break;	/* transmit empty, end of transfer */
	case MCSPI_CH0CTRL: v = SPI.ch0ctrl; break;
	default: break;
	}
	put32(d, n, v);
}

static void spi_write(void *ctx, uint32_t off, const uint8_t *d, size_t n)
{
	u32 v = get32(d, n);

	if (!spi_clock_check("write"))
		return;
	if (off >= MCSPI_DAFTX && off < MCSPI_DAFTX_END) {
		if (!spi_configured()) {
			SPI.dropped += n;
			return;
		}
		SPI.shifted += n;
		if (B.ops && B.ops->spi_burst)
			B.ops->spi_burst(B.ctx, d, n);
		return;
	}
	if (SPI.in_reset && off != MCSPI_SYSCONFIG)
		return;	/* the block is still in reset */
	switch (off) {
	case MCSPI_SYSCONFIG:
		if (v & 2u) {
			u64 shifted = SPI.shifted, dropped = SPI.dropped;
			int stuck = SPI.reset_stuck;

			memset(&SPI, 0, sizeof(SPI));
			SPI.shifted = shifted;
			SPI.dropped = dropped;
			SPI.reset_stuck = stuck;
			SPI.in_reset = 2;
		} else {
			SPI.sysconfig = v;
		}
		break;
	case MCSPI_WAKEUPENABLE: SPI.wakeupenable = v; break;
	case MCSPI_SYST: SPI.syst = v; break;
	case MCSPI_MODULCTRL: SPI.modulctrl = v; break;
	case MCSPI_CH0CONF: SPI.ch0conf = v; break;
	case MCSPI_CH0CTRL: SPI.ch0ctrl = v; break;
	case MCSPI_TX0: SPI.dropped += n; break;	/* this set-up feeds the window only */
	default: break;
	}
}

static const struct hostk_mmio_ops spi_ops = { spi_read, spi_write };

void hostk_mcspi_get(struct hostk_mcspi_state *st)
{
	st->clock_on = CM.spi0_on;
	st->configured = spi_configured();
	st->sysconfig = SPI.sysconfig;
	st->modulctrl = SPI.modulctrl;
	st->ch0conf = SPI.ch0conf;
	st->ch0ctrl = SPI.ch0ctrl;
	st->syst = SPI.syst;
	st->wakeupenable = SPI.wakeupenable;
	st->bytes_shifted = SPI.shifted;
	st->bytes_dropped = SPI.dropped;
}

void hostk_mcspi_set_stuck(int clock_stuck, int reset_stuck)
{
	CM.stuck = clock_stuck;
	SPI.reset_stuck = reset_stuck;
}

/* ---- GPIO banks -------------------------------------------------------------- */

#define GPIO_SIZE 0x1000u
#define GPIO_DATAIN 0x138u

static int bank_ids[2] = { 0, 1 };

static void gpio_bank_read(void *ctx, uint32_t off, uint8_t *d, size_t n)
{
	int bank = *(int *)ctx;
	u32 v = 0;

	if (off == GPIO_DATAIN && B.ops && B.ops->gpio_datain)
		v = B.ops->gpio_datain(B.ctx, bank);
	put32(d, n, v);
}

static void gpio_bank_write(void *ctx, uint32_t off, const uint8_t *d, size_t n)
{
}

static const struct hostk_mmio_ops gpio_bank_ops = { gpio_bank_read, gpio_bank_write };

/* ---- dual-mode timers ------------------------------------------------------- */

#define TIMER_SIZE 0x1000u
#define T_IRQ_EOI 0x20u
#define T_IRQSTATUS_RAW 0x24u
#define T_IRQSTATUS 0x28u
#define T_IRQENABLE_SET 0x2cu
#define T_IRQENABLE_CLR 0x30u
#define T_TCLR 0x38u
#define T_TCRR 0x3cu
#define T_TLDR 0x40u
#define T_TTGR 0x44u
#define T_TWPS 0x48u

#define TCLR_ST 1u
#define TCLR_AR 2u
#define TCLR_PRE 0x20u
#define NTIMERS 6

struct clk {
	unsigned long rate;
};

struct omap_dm_timer {
	int n;
	int claimed, enabled;
	u32 tclr, tldr, irqenable, irqstatus, irqraw;
	/* While running: the counter read base_count at base_ns. */
	u32 base_count;
	uint64_t base_ns;
	struct clk fclk;
	uint64_t overflows, dma_events;
};

static struct {
	struct omap_dm_timer t[NTIMERS];
	unsigned long fclk_hz, sysclk_hz;
	struct hostk_injector fail_request, fail_fclk, fail_source;
} TM;

static uint64_t ticks_to_ns(const struct omap_dm_timer *t, uint64_t ticks)
{
	unsigned long rate = t->fclk.rate ? t->fclk.rate : 1;

	if (t->tclr & TCLR_PRE)
		ticks <<= ((t->tclr >> 2) & 7) + 1;
	return ticks * 1000000000ull / rate;
}

static u32 counter_now(const struct omap_dm_timer *t)
{
	unsigned long rate = t->fclk.rate ? t->fclk.rate : 1;
	uint64_t ticks;

	if (!(t->tclr & TCLR_ST))
		return t->base_count;
	ticks = (hostk_now_ns() - t->base_ns) * rate / 1000000000ull;
	if (t->tclr & TCLR_PRE)
		ticks >>= ((t->tclr >> 2) & 7) + 1;
	return t->base_count + (u32)ticks;
}

static void timer_schedule(struct omap_dm_timer *t);

static void timer_overflow(void *p)
{
	struct omap_dm_timer *t = p;
	int line_before;

	t->overflows++;
	line_before = (t->irqstatus & t->irqenable) != 0;
	t->irqraw |= OMAP_TIMER_INT_OVERFLOW;
	if (t->irqenable & OMAP_TIMER_INT_OVERFLOW)
		t->irqstatus |= OMAP_TIMER_INT_OVERFLOW;
	t->base_ns = hostk_now_ns();
	if (t->tclr & TCLR_AR) {
		t->base_count = t->tldr;
	} else {
		t->base_count = 0;
		t->tclr &= ~TCLR_ST;
	}
	timer_schedule(t);
	/* The request line rises only if it was low: an unacknowledged
	 * overflow keeps it high and the next one goes unseen. */
	if (!line_before && (t->irqstatus & t->irqenable) && t->n >= 4) {
		t->dma_events++;
		hostk_edma_event(48u + (unsigned int)(t->n - 4));
	}
}

/* (Re)arms the host action of the next overflow from the counter's state. */
static void timer_schedule(struct omap_dm_timer *t)
{
	uint64_t ticks;

	hostk_cancel_actions(t);
	if (!(t->tclr & TCLR_ST) || !t->enabled)
		return;
	ticks = 0x100000000ull - counter_now(t);
	hostk_at(t->base_ns + ticks_to_ns(t, ticks), timer_overflow, t);
}

/* Rebase the counter before a change of what drives it. */
static void timer_rebase(struct omap_dm_timer *t)
{
	t->base_count = counter_now(t);
	t->base_ns = hostk_now_ns();
}

static struct omap_dm_timer *timer_of_block(void *ctx)
{
	return ctx;
}

static void timer_read(void *ctx, uint32_t off, uint8_t *d, size_t n)
{
	struct omap_dm_timer *t = timer_of_block(ctx);
	u32 v = 0;

	if (!t->enabled) {
		hostk_report_violation("timer %d read with its clock off", t->n);
		put32(d, n, 0);
		return;
	}
	switch (off) {
	case T_IRQSTATUS_RAW: v = t->irqraw; break;
	case T_IRQSTATUS: v = t->irqstatus; break;
	case T_IRQENABLE_SET:
	case T_IRQENABLE_CLR: v = t->irqenable; break;
	case T_TCLR: v = t->tclr; break;
	case T_TCRR: v = counter_now(t); break;
	case T_TLDR: v = t->tldr; break;
	case T_TWPS: v = 0; break;
	default: break;
	}
	put32(d, n, v);
}

static void timer_write(void *ctx, uint32_t off, const uint8_t *d, size_t n)
{
	struct omap_dm_timer *t = timer_of_block(ctx);
	u32 v = get32(d, n);

	if (!t->enabled) {
		hostk_report_violation("timer %d written with its clock off", t->n);
		return;
	}
	switch (off) {
	case T_IRQ_EOI: break;
	case T_IRQSTATUS:
		t->irqstatus &= ~v;
		t->irqraw &= ~v;
		break;
	case T_IRQSTATUS_RAW: t->irqraw |= v; break;
	case T_IRQENABLE_SET: t->irqenable |= v & 7u; break;
	case T_IRQENABLE_CLR: t->irqenable &= ~v; break;
	case T_TCLR:
		timer_rebase(t);
		t->tclr = v;
		timer_schedule(t);
		break;
	case T_TCRR:
		t->base_count = v;
		t->base_ns = hostk_now_ns();
		timer_schedule(t);
		break;
	case T_TLDR: t->tldr = v; break;
	case T_TTGR:
		t->base_count = t->tldr;
		t->base_ns = hostk_now_ns();
		timer_schedule(t);
		break;
	default: break;
	}
}

static const struct hostk_mmio_ops timer_ops = { timer_read, timer_write };

/* The kernel's timer driver works through the registers; so does this one. */
static u32 treg_read(struct omap_dm_timer *t, u32 off)
{
	uint8_t d[4];

	timer_read(t, off, d, 4);
	return get32(d, 4);
}

static void treg_write(struct omap_dm_timer *t, u32 off, u32 v)
{
	uint8_t d[4];

	put32(d, 4, v);
	timer_write(t, off, d, 4);
}

static struct omap_dm_timer *timer_check(struct omap_dm_timer *t, const char *what)
{
	if (!t || t < TM.t || t >= TM.t + NTIMERS || !t->claimed) {
		hostk_report_violation("%s on a timer that was not requested", what);
		return NULL;
	}
	return t;
}

struct omap_dm_timer *omap_dm_timer_request_by_node(struct device_node *np)
{
	int i;

	hostk_check_may_sleep("omap_dm_timer_request_by_node()");
	if (!np || !np->hostk_has_reg || hostk_inject(&TM.fail_request))
		return NULL;
	for (i = 0; i < NTIMERS; i++) {
		struct omap_dm_timer *t = &TM.t[i];

		if (HOSTK_AM335X_TIMER(t->n) == np->hostk_reg_start) {
			if (t->claimed)
				return NULL;
			t->claimed = 1;
			return t;
		}
	}
	return NULL;
}

int omap_dm_timer_free(struct omap_dm_timer *t)
{
	if (!timer_check(t, "omap_dm_timer_free"))
		return -EINVAL;
	if (t->enabled)
		hostk_report_violation("timer %d freed with its clock still on", t->n);
	t->claimed = 0;
	return 0;
}

void omap_dm_timer_enable(struct omap_dm_timer *t)
{
	if (timer_check(t, "omap_dm_timer_enable")) {
		t->enabled = 1;
		timer_schedule(t);
	}
}

void omap_dm_timer_disable(struct omap_dm_timer *t)
{
	if (timer_check(t, "omap_dm_timer_disable")) {
		timer_rebase(t);
		t->enabled = 0;
		timer_schedule(t);	/* no clock: no overflow */
	}
}

struct clk *omap_dm_timer_get_fclk(struct omap_dm_timer *t)
{
	if (!timer_check(t, "omap_dm_timer_get_fclk"))
		return NULL;
	if (hostk_inject(&TM.fail_fclk))
		return ERR_PTR(-ENODEV);
	return &t->fclk;
}

unsigned long clk_get_rate(struct clk *clk)
{
	return IS_ERR_OR_NULL(clk) ? 0 : clk->rate;
}

int omap_dm_timer_set_source(struct omap_dm_timer *t, int source)
{
	if (!timer_check(t, "omap_dm_timer_set_source"))
		return -EINVAL;
	if (hostk_inject(&TM.fail_source))
		return -EINVAL;
	timer_rebase(t);
	if (source == OMAP_TIMER_SRC_SYS_CLK)
		t->fclk.rate = TM.sysclk_hz;
	else if (source == OMAP_TIMER_SRC_32_KHZ)
		t->fclk.rate = 32768;
	else
		return -EINVAL;
	timer_schedule(t);
	return 0;
}

int omap_dm_timer_start(struct omap_dm_timer *t)
{
	if (!timer_check(t, "omap_dm_timer_start"))
		return -EINVAL;
	treg_write(t, T_TCLR, treg_read(t, T_TCLR) | TCLR_ST);
	return 0;
}

int omap_dm_timer_stop(struct omap_dm_timer *t)
{
	if (!timer_check(t, "omap_dm_timer_stop"))
		return -EINVAL;
	treg_write(t, T_TCLR, treg_read(t, T_TCLR) & ~TCLR_ST);
	return 0;
}

int omap_dm_timer_trigger(struct omap_dm_timer *t)
{
	if (!timer_check(t, "omap_dm_timer_trigger"))
		return -EINVAL;
	treg_write(t, T_TTGR, 0);
	return 0;
}

int omap_dm_timer_set_load(struct omap_dm_timer *t, int autoreload, unsigned int value)
{
	u32 l;

	if (!timer_check(t, "omap_dm_timer_set_load"))
		return -EINVAL;
	l = treg_read(t, T_TCLR);
	l = autoreload ? (l | TCLR_AR) : (l & ~TCLR_AR);
	treg_write(t, T_TCLR, l);
	treg_write(t, T_TLDR, value);
	treg_write(t, T_TTGR, 0);
	return 0;
}

int omap_dm_timer_set_prescaler(struct omap_dm_timer *t, int prescaler)
{
	u32 l;

	if (!timer_check(t, "omap_dm_timer_set_prescaler"))
		return -EINVAL;
	l = treg_read(t, T_TCLR) & ~(TCLR_PRE | (7u << 2));
	if (prescaler >= 0 && prescaler <= 7)
		l |= TCLR_PRE | ((u32)prescaler << 2);
	treg_write(t, T_TCLR, l);
	return 0;
}

int omap_dm_timer_set_int_enable(struct omap_dm_timer *t, unsigned int value)
{
	if (!timer_check(t, "omap_dm_timer_set_int_enable"))
		return -EINVAL;
	treg_write(t, T_IRQENABLE_CLR, 7u);
	treg_write(t, T_IRQENABLE_SET, value);
	return 0;
}

int omap_dm_timer_set_int_disable(struct omap_dm_timer *t, u32 mask)
{
	if (!timer_check(t, "omap_dm_timer_set_int_disable"))
		return -EINVAL;
	treg_write(t, T_IRQENABLE_CLR, mask);
	return 0;
}

unsigned int omap_dm_timer_read_status(struct omap_dm_timer *t)
{
	return timer_check(t, "omap_dm_timer_read_status") ? treg_read(t, T_IRQSTATUS) : 0;
}

int omap_dm_timer_write_status(struct omap_dm_timer *t, unsigned int value)
{
	if (!timer_check(t, "omap_dm_timer_write_status"))
		return -EINVAL;
	treg_write(t, T_IRQSTATUS, value);
	return 0;
}

unsigned int omap_dm_timer_read_counter(struct omap_dm_timer *t)
{
	return timer_check(t, "omap_dm_timer_read_counter") ? treg_read(t, T_TCRR) : 0;
}

void hostk_dmtimer_set_rates(unsigned long fclk_hz, unsigned long sysclk_hz)
{
	int i;

	TM.fclk_hz = fclk_hz;
	TM.sysclk_hz = sysclk_hz;
	for (i = 0; i < NTIMERS; i++)
		TM.t[i].fclk.rate = fclk_hz;
}

void hostk_fail_dmtimer_request(int skip, int count)
{
	hostk_inject_set(&TM.fail_request, skip, count);
}

void hostk_fail_dmtimer_fclk(int skip, int count)
{
	hostk_inject_set(&TM.fail_fclk, skip, count);
}

void hostk_fail_dmtimer_set_source(int skip, int count)
{
	hostk_inject_set(&TM.fail_source, skip, count);
}

int hostk_dmtimer_claimed(void)
{
	int i, n = 0;

	for (i = 0; i < NTIMERS; i++)
		n += TM.t[i].claimed;
	return n;
}

void hostk_dmtimer_get(int n, struct hostk_dmtimer_state *st)
{
	struct omap_dm_timer *t;

	memset(st, 0, sizeof(*st));
	if (n < 2 || n > 7)
		return;
	t = &TM.t[n - 2];
	st->claimed = t->claimed;
	st->enabled = t->enabled;
	st->running = !!(t->tclr & TCLR_ST);
	st->autoreload = !!(t->tclr & TCLR_AR);
	st->prescaler_on = !!(t->tclr & TCLR_PRE);
	st->load = t->tldr;
	st->irqenable = t->irqenable;
	st->irqstatus = t->irqstatus;
	st->rate_hz = t->fclk.rate;
	st->overflows = t->overflows;
	st->dma_events = t->dma_events;
}

/* ---- reset ---------------------------------------------------------------------- */

void hostk_soc_reset(void)
{
	int i;

	/* Pending overflow actions belong to the time part, which reset them. */
	memset(&B, 0, sizeof(B));
	memset(&CM, 0, sizeof(CM));
	memset(&SPI, 0, sizeof(SPI));
	memset(&TM, 0, sizeof(TM));
	hostk_mmio_register(HOSTK_AM335X_CM_PER, CM_PER_SIZE, &cm_ops, NULL);
	hostk_mmio_register(HOSTK_AM335X_MCSPI0, MCSPI_SIZE, &spi_ops, NULL);
	hostk_mmio_register(HOSTK_AM335X_GPIO0, GPIO_SIZE, &gpio_bank_ops, &bank_ids[0]);
	hostk_mmio_register(HOSTK_AM335X_GPIO1, GPIO_SIZE, &gpio_bank_ops, &bank_ids[1]);
	for (i = 0; i < NTIMERS; i++) {
		TM.t[i].n = i + 2;
		hostk_mmio_register(HOSTK_AM335X_TIMER(i + 2), TIMER_SIZE, &timer_ops, &TM.t[i]);
	}
	hostk_dmtimer_set_rates(24000000, 24000000);
}
