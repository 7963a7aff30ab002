/*
 * Key-matrix scanner of the AM335x boards (see kest_kbulvo.h).
 *
 * The fast path runs without the processor: timer 4 overflows 8000 times a
 * second and raises EDMA event 48. That channel writes the timer's
 * interrupt status (acknowledge, so the next overflow raises the event
 * again) and chains the key channel, which copies one sample of GPIO bank
 * 1's data-in register into the key buffer and chains the LED channel,
 * which sends the next 6-byte word of the pattern buffer to McSPI0's FIFO.
 *
 * Pattern buffer: 8 slots x 100 steps x 6 bytes. One slot is one PWM
 * period of 12.5 ms; the LED channel's eight parameter slots, linked in a
 * ring, repeat each pattern slot 10 times (125 ms), so the eight slots are
 * one second of blink pattern. Bytes 0-4 hold two bits per LED, byte 5
 * the column strobe: column c in steps 14(c-1) .. 14c-1, none in 98, 99.
 *
 * Key buffer: two halves of 500 samples in a ping-pong pair of parameter
 * slots. Each completed half raises the completion interrupt (it carries
 * the LED channel's code, hence the callback on that channel); the
 * callback picks one sample per column out of each 100-step period into
 * the ring `keybuffer', and the scan work debounces the ring.
 *
 * Concurrency: the callback (DMA interrupt) is the only writer of the
 * write index and of the ring entry at it, which the scan never reads; the
 * scan (ordered work queue) is the only writer of the read index and the
 * counters. LED writes change one byte per word at a time, so a word the
 * DMA reads meanwhile is either old or new for that LED.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/err.h>
#include <linux/gpio.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/slab.h>
#include <linux/workqueue.h>
#include <asm/barrier.h>

#include "orvikkbd.h"
#include "kest_compat.h"
#include "kest_kbulvo.h"

#define CM_PER_BASE 0x44E00000
#define CM_PER_MAP_SIZE 0x400
#define CM_PER_SPI0_CLKCTRL 0x4C
#define CM_MODULEMODE_ENABLE 2

#define MCSPI0_BASE 0x48030000
#define MCSPI0_MAP_SIZE 0x400
#define MCSPI_SYSCONFIG 0x110
#define MCSPI_SYSSTATUS 0x114
#define MCSPI_WAKEUPENABLE 0x120
#define MCSPI_SYST 0x124
#define MCSPI_MODULCTRL 0x128
#define MCSPI_CH0CONF 0x12C
#define MCSPI_CH0CTRL 0x134
#define MCSPI_DAFTX 0x180
#define MCSPI_SOFTRESET 2
#define MCSPI_RESETDONE 1

#define GPIO0_BASE 0x44E07000
#define GPIO1_BASE 0x4804C000
#define GPIO_MAP_SIZE 0x1000
#define GPIO_DATAIN 0x138

#define TIMER_BASE 0x48044000
#define TIMER_NUMBER 4
#define TIMER_IRQSTATUS 0x28
#define TIMER_DMA_EVENT 48
#define EVENTS_PER_SEC 8000
#define SLOW_CLOCK_HZ 1000000

#define PAT_SLOTS 8
#define PAT_STEPS 100
#define PAT_WORD 6
#define PAT_REPEAT 10
#define PAT_SIZE (PAT_SLOTS * PAT_STEPS * PAT_WORD)
#define PAT_SYNC_OFFSET (5 * PAT_STEPS * PAT_WORD)
#define STROBE_STEPS 14
#define NCOLUMNS 7
#define NROWS 7

#define KEY_HALF 500
#define KEY_BUF_SIZE (2 * KEY_HALF * 4)
#define ACK_SIZE 8

#define HOOK_MASK 0x40
#define HOOK_MAX 40
#define HOOK_MAKE_AT 15
#define HOOK_BREAK_AT 17
#define KEY_COUNT_MAX 4
#define KEY_COUNT_MAKE 1
#define KEY_COUNT_BREAK 3

/* Bounded waits for the clock and the soft reset; both take a few
 * interface clocks on the board. */
#define POLL_LIMIT 1000

u16 led_modi[KBULVO_NLEDPOS];
u8 led_intensities[6];
int in_powersafe;
int have_small_case;
u32 keybuffer[KBULVO_KEYBUF_ENTRIES][KBULVO_ENTRY_WORDS];
int keybuf_windex;
int keybuf_rindex;
u8 PressCounts[64];

/* Key number by 8 * column + row; column 0 row 1 is the hook. */
const u8 Keycodetab[64] = {
	[8 * 0 + 1] = 0x1F,
	[8 * 1 + 1] = 0x82, 0x83, 0x86, 0x87, 0x8A, 0x8B, 0x00,
	[8 * 2 + 1] = 0x81, 0x84, 0x85, 0x88, 0x89, 0x8C, 0x8D,
	[8 * 3 + 1] = 0x15, 0x18, 0x16, 0x17, 0x8F, 0x43, 0x8E,
	[8 * 4 + 1] = 0x33, 0x36, 0x39, 0x3B, 0x7F, 0x22, 0x24,
	[8 * 5 + 1] = 0x32, 0x35, 0x38, 0x30, 0x42, 0x23, 0x20,
	[8 * 6 + 1] = 0x31, 0x34, 0x37, 0x3A, 0x41, 0x00, 0x21,
	[8 * 7 + 1] = 0x12, 0x11, 0x13, 0x14, 0x10, 0x00, 0x00,
};

/* Entry 0: the hook on bank 0; rows 1-7 on bank 1. */
static const u32 Keyrow_masks[NROWS + 1] = {
	0x40, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000000, 0x40000000, 0x80000000,
};

/* High nibble: byte of the word; low nibble: bit of the first element. */
static const u8 ledpos_sarno[KBULVO_NLEDPOS] = {
	0x14, 0x12, 0x10, 0x26, 0x24, 0x22, 0x20, 0x36, 0x34, 0x32,
	0x30, 0x46, 0x44, 0x42, 0x40, 0x16, 0x00, 0x02, 0xFF,
};
static const u8 ledpos_tamir[KBULVO_NLEDPOS] = {
	0x24, 0x22, 0x20, 0x36, 0x34, 0x32, 0x30, 0x46, 0x44, 0x42,
	0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x26, 0x10, 0x12, 0x14,
};

/* Slots switched on, bit 15 - k for slot k, by LED parameter p. */
static const u16 blink_patterns[8] = { 0, 0x8000, 0xA000, 0xF000, 0xFF00, 0xAA00, 0, 0 };

static const u8 initial_intensities[6] = { 0, 75, 75, 70, 70, 100 };

static struct gpio kb_gpios[] = {
	{ 44, GPIOF_IN, "key_row1" },
	{ 45, GPIOF_IN, "key_row2" },
	{ 46, GPIOF_IN, "key_row3" },
	{ 47, GPIOF_IN, "key_row4" },
	{ 60, GPIOF_IN, "key_row5" },
	{ 61, GPIOF_IN, "key_row6" },
	{ 62, GPIOF_IN, "key_row7" },
	{ 6, GPIOF_IN, "key_hook" },
};

/* What init obtained, so cleanup releases exactly that. */
static struct {
	void __iomem *cm, *spi, *gpio0, *gpio1;
	int spi_ready;
	u8 *pattern;
	dma_addr_t pattern_dma;
	u32 *ack;
	dma_addr_t ack_dma;
	u32 *keys;
	dma_addr_t keys_dma;
	int timer_ch, timer_slot;
	int led_ch, led_slots;
	int key_ch, key_slots;
	int gpios_taken;
	struct workqueue_struct *wq;
	struct work_struct scan_work;
	struct omap_dm_timer *timer;
} kb = {
	.timer_ch = -1, .timer_slot = -1, .led_ch = -1, .led_slots = -1,
	.key_ch = -1, .key_slots = -1,
};

static void kb_forget(void)
{
	memset(&kb, 0, sizeof(kb));
	kb.timer_ch = kb.timer_slot = -1;
	kb.led_ch = kb.led_slots = -1;
	kb.key_ch = kb.key_slots = -1;
}

/* ---- LEDs ------------------------------------------------------------------ */

void LED_Setpattern(int pos, u16 mode)
{
	const u8 *table = have_small_case ? ledpos_tamir : ledpos_sarno;
	int first, second, byte, bit, k, i;
	u8 mask;

	if (pos < 0 || pos >= KBULVO_NLEDPOS || !kb.pattern)
		return;
	/* An intensity of -1 keeps the element dark in every step. */
	if (pos == 18) {
		first = second = led_intensities[5];
	} else {
		switch (mode & 3) {
		case 1:
			first = -1;
			second = led_intensities[1];
			break;
		case 2:
			first = led_intensities[2];
			second = -1;
			break;
		case 3:
			first = led_intensities[3];
			second = led_intensities[4];
			break;
		default:
			first = second = 0;
			break;
		}
	}
	if (table[pos] == 0xFF)
		return;
	byte = table[pos] >> 4;
	bit = table[pos] & 0x0F;
	mask = (u8)(3 << bit);
	for (k = 0; k < PAT_SLOTS; k++) {
		int on = mode & (1 << (15 - k));

		for (i = 0; i < PAT_STEPS; i++) {
			u8 *w = kb.pattern + (k * PAT_STEPS + i) * PAT_WORD;
			u8 b = w[byte] & ~mask;

			if (on) {
				if (i <= first)
					b |= (u8)(1 << bit);
				if (i <= second)
					b |= (u8)(2 << bit);
			}
			/* One byte store: the DMA sees this LED old or new. */
			WRITE_ONCE(w[byte], b);
		}
	}
}

void LED_Setmode(int led, int p, int q)
{
	int pos;
	u16 mode;

	if (led >= 1 && led <= 15)
		pos = led - 1;
	else if (led >= 18 && led <= 35)
		pos = led - 18;
	else if (led == 36 || led == 37)
		pos = led - 19;
	else
		return;
	mode = (p >= 0 && p < (int)ARRAY_SIZE(blink_patterns) ? blink_patterns[p] : 0) | (q & 3);
	led_modi[pos] = mode;
	if (!in_powersafe || pos == 15 || pos == 18)
		LED_Setpattern(pos, mode);
}

void SetPowersafe(int on)
{
	int pos;

	in_powersafe = on;
	printk(KERN_DEBUG "Set Powersafe = %d\n", on);
	for (pos = 0; pos < KBULVO_NLEDPOS; pos++) {
		if (pos == 15 || pos == 18)
			continue;
		LED_Setpattern(pos, on ? 0 : led_modi[pos]);
	}
	if (!on) {
		LED_Setpattern(15, led_modi[15]);
		LED_Setpattern(18, led_modi[18]);
	}
}

static u8 brightness_steps(int value)
{
	/* The ioctl passes plain ints; out of 0-255 would wrap the step count. */
	value = clamp_t(int, value, 0, 255);
	return (u8)(value * 100 / 256);
}

void LED_Set_Brightness(int a, int b, int c, int d, int e)
{
	int pos;

	led_intensities[1] = brightness_steps(a);
	led_intensities[2] = brightness_steps(b);
	led_intensities[3] = brightness_steps(c);
	led_intensities[4] = brightness_steps(d);
	led_intensities[5] = brightness_steps(e);
	for (pos = 0; pos < KBULVO_NLEDPOS; pos++)
		if (!in_powersafe || pos == 15 || pos == 18)
			LED_Setpattern(pos, led_modi[pos]);
}

/* ---- keys ------------------------------------------------------------------ */

void tvrulvo_trigger_key_input_event(int number, int make)
{
	struct orvikkbd_port *port = kbd_list[0];

	if (port && port->input)
		orvikkbd_trigger_key_input_event(port->input, port->keycode[number & 0xFF], make);
}

void Signal_Key(int make, int row, int column)
{
	int number = Keycodetab[(8 * column + row) & 63];

	if (!have_small_case && number == 0x7F)
		number = 0x43;
	printk(KERN_DEBUG "Key make: %d row: %d column: %d code: %X\n", make, row, column, number);
	tvrulvo_trigger_key_input_event(number, make);
}

static void debounce_entry(const u32 *e)
{
	int c, r;

	if (e[0] & HOOK_MASK) {
		if (PressCounts[0] == HOOK_MAKE_AT) {
			Signal_Key(1, 1, 0);
			PressCounts[0] = HOOK_MAX;
		} else if (PressCounts[0] < HOOK_MAX) {
			PressCounts[0]++;
		}
	} else {
		if (PressCounts[0] == HOOK_BREAK_AT) {
			Signal_Key(0, 1, 0);
			PressCounts[0] = 0;
		} else if (PressCounts[0] > 0) {
			PressCounts[0]--;
		}
	}
	for (c = 1; c <= NCOLUMNS; c++) {
		for (r = 1; r <= NROWS; r++) {
			u8 *cnt = &PressCounts[8 * c + r - 1];

			if (e[c] & Keyrow_masks[r]) {
				if (*cnt == KEY_COUNT_MAKE) {
					Signal_Key(1, r, c);
					*cnt = KEY_COUNT_MAX;
				} else if (*cnt < KEY_COUNT_MAX) {
					(*cnt)++;
				}
			} else {
				if (*cnt == KEY_COUNT_BREAK) {
					Signal_Key(0, r, c);
					*cnt = 0;
				} else if (*cnt > 0) {
					(*cnt)--;
				}
			}
		}
	}
}

void kest_kbulvo_scan(struct work_struct *work)
{
	int r = keybuf_rindex;

	while (r != READ_ONCE(keybuf_windex)) {
		/* Pairs with the callback's barrier before it moves the index. */
		smp_rmb();
		debounce_entry(keybuffer[r]);
		r = (r + 1) % KBULVO_KEYBUF_ENTRIES;
		WRITE_ONCE(keybuf_rindex, r);
	}
}

void kest_kbulvo_dma_callback(unsigned int channel, u16 ch_status, void *data)
{
	const u32 *half;
	u32 hook;
	int period, c;

	if (ch_status != EDMA_DMA_COMPLETE || !kb.keys || !kb.wq)
		return;
	if (kest_edma_get_position(kb.key_ch, true) == kb.keys_dma) {
		half = kb.keys + KEY_HALF;
		/* Once a second: the LED stream has just entered slot 5. */
		if (kest_edma_get_position(kb.led_ch, false) == kb.pattern_dma + PAT_SYNC_OFFSET)
			orvikkbd_ledsync_timtic(0);
	} else {
		half = kb.keys;
	}
	hook = readl(kb.gpio0 + GPIO_DATAIN);
	for (period = 0; period < KEY_HALF / PAT_STEPS; period++) {
		int w = keybuf_windex, next;
		u32 *e = keybuffer[w];

		e[0] = hook;
		/* The 13th step of each column's strobe window. */
		for (c = 1; c <= NCOLUMNS; c++)
			e[c] = half[period * PAT_STEPS + STROBE_STEPS * c - 2];
		next = (w + 1) % KBULVO_KEYBUF_ENTRIES;
		/* Full: the entry at the write index is overwritten next time. */
		if (next != READ_ONCE(keybuf_rindex)) {
			smp_wmb();
			WRITE_ONCE(keybuf_windex, next);
		}
	}
	queue_work(kb.wq, &kb.scan_work);
}

/* ---- set-up ---------------------------------------------------------------- */

static int poll_reg(void __iomem *reg, u32 mask, u32 want)
{
	int i;

	for (i = 0; i < POLL_LIMIT; i++) {
		if ((readl(reg) & mask) == want)
			return 0;
		udelay(1);
	}
	return -ETIMEDOUT;
}

static int kbulvo_spi_setup(void)
{
	writel(CM_MODULEMODE_ENABLE, kb.cm + CM_PER_SPI0_CLKCTRL);
	if (poll_reg(kb.cm + CM_PER_SPI0_CLKCTRL, ~0u, CM_MODULEMODE_ENABLE)) {
		printk(KERN_ERR "McSPI0 clock does not come up\n");
		return -1;
	}
	writel(MCSPI_SOFTRESET, kb.spi + MCSPI_SYSCONFIG);
	if (poll_reg(kb.spi + MCSPI_SYSSTATUS, MCSPI_RESETDONE, MCSPI_RESETDONE)) {
		printk(KERN_ERR "McSPI0 soft reset does not finish\n");
		return -2;
	}
	writel(0x15, kb.spi + MCSPI_SYSCONFIG);
	writel(1, kb.spi + MCSPI_WAKEUPENABLE);
	writel(0x100, kb.spi + MCSPI_MODULCTRL);
	writel(0, kb.spi + MCSPI_SYST);
	writel(0x0E0923C7, kb.spi + MCSPI_CH0CONF);
	writel(1, kb.spi + MCSPI_CH0CTRL);
	kb.spi_ready = 1;
	return 0;
}

static int kbulvo_alloc_buffers(void)
{
	kb.pattern = dma_alloc_coherent(NULL, PAT_SIZE, &kb.pattern_dma, GFP_KERNEL);
	if (!kb.pattern) {
		printk(KERN_ERR "Can not allocate SPI dma buffer Size %d\n", PAT_SIZE);
		return -20;
	}
	memset(kb.pattern, 0, PAT_SIZE);
	kb.ack = dma_alloc_coherent(NULL, ACK_SIZE, &kb.ack_dma, GFP_KERNEL);
	if (!kb.ack) {
		printk(KERN_ERR "Can not allocate misc dma buffer Size %d\n", ACK_SIZE);
		return -21;
	}
	/* Clears match, overflow and capture status; then the end of interrupt. */
	kb.ack[0] = OMAP_TIMER_INT_MATCH | OMAP_TIMER_INT_OVERFLOW | OMAP_TIMER_INT_CAPTURE;
	kb.ack[1] = 0;
	kb.keys = dma_alloc_coherent(NULL, KEY_BUF_SIZE, &kb.keys_dma, GFP_KERNEL);
	if (!kb.keys) {
		printk(KERN_ERR "Can not allocate keyboard dma buffer Size %d\n", KEY_BUF_SIZE);
		return -22;
	}
	memset(kb.keys, 0, KEY_BUF_SIZE);
	return 0;
}

static int kbulvo_alloc_dma(void)
{
	int ctlr;

	kb.timer_ch = kest_edma_alloc_channel(TIMER_DMA_EVENT, NULL, NULL, EVENTQ_DEFAULT);
	if (kb.timer_ch < 0) {
		printk(KERN_ERR "Can not get Timer DMA channel %d\n", TIMER_DMA_EVENT);
		return -23;
	}
	ctlr = EDMA_CTLR(kb.timer_ch);
	kb.timer_slot = kest_edma_alloc_slot(ctlr, EDMA_SLOT_ANY);
	if (kb.timer_slot < 0) {
		printk(KERN_ERR "Can not allocate 2nd param entry for timer dma\n");
		return -24;
	}
	kb.led_ch = kest_edma_alloc_channel(EDMA_CHANNEL_ANY, kest_kbulvo_dma_callback, NULL,
					    EVENTQ_DEFAULT);
	if (kb.led_ch < 0) {
		printk(KERN_ERR "Can not get SPI DMA channel\n");
		return -25;
	}
	kb.led_slots = kest_edma_alloc_cont_slots(EDMA_CTLR(kb.led_ch), EDMA_CONT_PARAMS_ANY,
						  EDMA_SLOT_ANY, PAT_SLOTS);
	if (kb.led_slots < 0) {
		printk(KERN_ERR "Can not allocate param entries for pattern array\n");
		return -26;
	}
	kb.key_ch = kest_edma_alloc_channel(EDMA_CHANNEL_ANY, NULL, NULL, EVENTQ_DEFAULT);
	if (kb.key_ch < 0) {
		printk(KERN_ERR "Can not get keyboard DMA channel\n");
		return -27;
	}
	kb.key_slots = kest_edma_alloc_cont_slots(EDMA_CTLR(kb.key_ch), EDMA_CONT_PARAMS_ANY,
						  EDMA_SLOT_ANY, 2);
	if (kb.key_slots < 0) {
		printk(KERN_ERR "Can not allocate param entries for key array\n");
		return -28;
	}
	return 0;
}

static u32 idx_pair(s16 src, s16 dst)
{
	return (u32)(u16)src | (u32)(u16)dst << 16;
}

/* A parameter set's link field names the linked set by its offset. */
static void write_linked(int slot, const struct edmacc_param *p, int link_to)
{
	kest_edma_write_slot(slot, p);
	kest_edma_link(slot, link_to);
}

static void kbulvo_program_dma(void)
{
	struct edmacc_param p;
	int k;

	/* Timer: per event two words to the interrupt status register and to
	 * the end-of-interrupt register 8 bytes below; then the key channel. */
	memset(&p, 0, sizeof(p));
	p.opt = SYNCDIM | TCCHEN | EDMA_TCC(EDMA_CHAN_SLOT(kb.key_ch));
	p.src = kb.ack_dma;
	p.dst = TIMER_BASE + TIMER_IRQSTATUS;
	p.a_b_cnt = 2 << 16 | 4;
	p.src_dst_bidx = idx_pair(4, -8);
	p.ccnt = 1;
	write_linked(kb.timer_slot, &p, kb.timer_slot);
	write_linked(kb.timer_ch, &p, kb.timer_slot);

	/* Keys: one sample per trigger, 500 per half; every transfer chains
	 * the LED channel, each completed half interrupts with its code. */
	for (k = 0; k < 2; k++) {
		memset(&p, 0, sizeof(p));
		p.opt = TCINTEN | TCCHEN | ITCCHEN | EDMA_TCC(EDMA_CHAN_SLOT(kb.led_ch));
		p.src = GPIO1_BASE + GPIO_DATAIN;
		p.dst = kb.keys_dma + k * KEY_HALF * 4;
		p.a_b_cnt = KEY_HALF << 16 | 4;
		p.src_dst_bidx = idx_pair(0, 4);
		p.link_bcntrld = KEY_HALF << 16;
		p.ccnt = 1;
		write_linked(kb.key_slots + k, &p, kb.key_slots + (k ^ 1));
		if (k == 0)
			write_linked(kb.key_ch, &p, kb.key_slots + 1);
	}

	/* LEDs: slot k sends pattern slot k, one word per trigger, 10 times
	 * over (the frame index steps back to the slot's start), then links on. */
	for (k = 0; k < PAT_SLOTS; k++) {
		memset(&p, 0, sizeof(p));
		p.opt = EDMA_TCC(EDMA_CHAN_SLOT(kb.led_ch));
		p.src = kb.pattern_dma + k * PAT_STEPS * PAT_WORD;
		p.dst = MCSPI0_BASE + MCSPI_DAFTX;
		p.a_b_cnt = PAT_STEPS << 16 | PAT_WORD;
		p.src_dst_bidx = idx_pair(PAT_WORD, 0);
		p.link_bcntrld = PAT_STEPS << 16;
		p.src_dst_cidx = idx_pair(PAT_WORD - PAT_STEPS * PAT_WORD, 0);
		p.ccnt = PAT_REPEAT;
		write_linked(kb.led_slots + k, &p, kb.led_slots + (k + 1) % PAT_SLOTS);
		if (k == 0)
			write_linked(kb.led_ch, &p, kb.led_slots + 1);
	}
}

static void kbulvo_write_strobes(void)
{
	int k, i;

	for (k = 0; k < PAT_SLOTS; k++)
		for (i = 0; i < PAT_STEPS; i++)
			kb.pattern[(k * PAT_STEPS + i) * PAT_WORD + 5] =
				i < STROBE_STEPS * NCOLUMNS ? (u8)(1 << (i / STROBE_STEPS)) : 0;
}

static int kbulvo_timer_setup(void)
{
	struct device_node *np = NULL;
	struct resource res;
	struct clk *fclk;
	unsigned long rate;
	int err;

	while ((np = of_find_node_by_name(np, "timer")) != NULL) {
		if (of_address_to_resource(np, 0, &res)) {
			printk(KERN_WARNING "unable to get io address of %s\n", np->full_name);
			continue;
		}
		if (res.start == TIMER_BASE)
			break;
	}
	if (!np) {
		printk(KERN_ERR "Unable to get timer node\n");
		return -10;
	}
	kb.timer = kest_dm_timer_request_by_node(np);
	of_node_put(np);
	if (!kb.timer) {
		printk(KERN_ERR "Could not get dmtimer %d\n", TIMER_NUMBER);
		return -10;
	}
	kest_dm_timer_enable(kb.timer);
	kest_dm_timer_stop(kb.timer);
	fclk = kest_dm_timer_get_fclk(kb.timer);
	if (IS_ERR_OR_NULL(fclk)) {
		printk(KERN_ERR "Could not get timer clock\n");
		return -11;
	}
	rate = clk_get_rate(fclk);
	if (rate < SLOW_CLOCK_HZ) {
		err = kest_dm_timer_set_source(kb.timer, OMAP_TIMER_SRC_SYS_CLK);
		if (err)
			printk(KERN_WARNING "Timer set source failure with code %d\n", err);
		fclk = kest_dm_timer_get_fclk(kb.timer);
		if (IS_ERR_OR_NULL(fclk)) {
			printk(KERN_ERR "Could not get timer clock\n");
			return -11;
		}
		rate = clk_get_rate(fclk);
	}
	/* Below one count per event the load value would be 0: no pacing. */
	if (rate < EVENTS_PER_SEC) {
		printk(KERN_ERR "Could not get timer clock\n");
		return -11;
	}
	kest_dm_timer_set_prescaler(kb.timer, -1);
	kest_dm_timer_write_status(kb.timer, OMAP_TIMER_INT_MATCH | OMAP_TIMER_INT_OVERFLOW |
				   OMAP_TIMER_INT_CAPTURE);
	kest_dm_timer_set_load(kb.timer, 1, (unsigned int)-(long)(rate / EVENTS_PER_SEC));
	kest_dm_timer_set_int_enable(kb.timer, OMAP_TIMER_INT_OVERFLOW);
	return 0;
}

int kest_kbulvo_init(int small_case)
{
	int err;

	if (!KEST_HAVE_AM335X_DMA)
		return -ENODEV;
	/* Module load may follow an unload: start from nothing. */
	kb_forget();
	have_small_case = small_case;
	in_powersafe = 0;
	memset(led_modi, 0, sizeof(led_modi));
	memcpy(led_intensities, initial_intensities, sizeof(led_intensities));
	memset(keybuffer, 0, sizeof(keybuffer));
	memset(PressCounts, 0, sizeof(PressCounts));
	keybuf_windex = keybuf_rindex = 0;
	INIT_WORK(&kb.scan_work, kest_kbulvo_scan);

	kb.cm = ioremap(CM_PER_BASE, CM_PER_MAP_SIZE);
	if (!kb.cm)
		return -1;
	kb.spi = ioremap(MCSPI0_BASE, MCSPI0_MAP_SIZE);
	if (!kb.spi)
		return -2;
	err = kbulvo_spi_setup();
	if (err)
		return err;
	err = kbulvo_alloc_buffers();
	if (err)
		return err;
	err = kbulvo_alloc_dma();
	if (err)
		return err;
	kbulvo_program_dma();
	kbulvo_write_strobes();

	kb.gpio0 = ioremap(GPIO0_BASE, GPIO_MAP_SIZE);
	if (!kb.gpio0)
		return -30;
	kb.gpio1 = ioremap(GPIO1_BASE, GPIO_MAP_SIZE);
	if (!kb.gpio1)
		return -31;
	err = gpio_request_array(kb_gpios, ARRAY_SIZE(kb_gpios));
	if (err) {
		printk(KERN_ERR "Unable to request gpios: %d\n", err);
		return -33;
	}
	kb.gpios_taken = 1;
	kb.wq = alloc_ordered_workqueue("kest_key_scan", WQ_MEM_RECLAIM);
	if (!kb.wq)
		return -32;

	err = kbulvo_timer_setup();
	if (err)
		return err;
	err = kest_edma_start(kb.timer_ch);
	if (err) {
		printk(KERN_ERR "Timer DMA konnte nicht gestartet werden\n");
		return err;
	}
	kest_dm_timer_start(kb.timer);
	kest_dm_timer_trigger(kb.timer);
	return 0;
}

void kest_kbulvo_cleanup(void)
{
	int i;

	if (kb.timer) {
		kest_dm_timer_set_int_disable(kb.timer, OMAP_TIMER_INT_OVERFLOW);
		kest_dm_timer_stop(kb.timer);
		kest_dm_timer_disable(kb.timer);
		kest_dm_timer_free(kb.timer);
	}
	/* No more events: stop the channels before the work they feed goes. */
	if (kb.timer_ch >= 0)
		kest_edma_stop(kb.timer_ch);
	if (kb.wq)
		destroy_workqueue(kb.wq);
	if (kb.gpios_taken)
		gpio_free_array(kb_gpios, ARRAY_SIZE(kb_gpios));
	if (kb.gpio1)
		iounmap(kb.gpio1);
	if (kb.gpio0)
		iounmap(kb.gpio0);

	if (kb.timer_ch >= 0)
		kest_edma_free_channel(kb.timer_ch);
	if (kb.led_ch >= 0)
		kest_edma_free_channel(kb.led_ch);
	if (kb.key_ch >= 0)
		kest_edma_free_channel(kb.key_ch);
	if (kb.timer_slot >= 0)
		kest_edma_free_slot(kb.timer_slot);
	if (kb.led_slots >= 0)
		kest_edma_free_cont_slots(kb.led_slots, PAT_SLOTS);
	if (kb.key_slots >= 0)
		kest_edma_free_cont_slots(kb.key_slots, 2);
	if (kb.keys)
		dma_free_coherent(NULL, KEY_BUF_SIZE, kb.keys, kb.keys_dma);
	if (kb.ack)
		dma_free_coherent(NULL, ACK_SIZE, kb.ack, kb.ack_dma);
	if (kb.pattern)
		dma_free_coherent(NULL, PAT_SIZE, kb.pattern, kb.pattern_dma);

	if (kb.spi) {
		/* Dark shift registers: zeros through the whole chain. */
		if (kb.spi_ready) {
			for (i = 0; i < PAT_WORD; i++)
				writel(0, kb.spi + MCSPI_DAFTX);
			udelay(10);
		}
		iounmap(kb.spi);
	}
	if (kb.cm)
		iounmap(kb.cm);
	kb_forget();
}
EXPORT_SYMBOL(kest_kbulvo_cleanup);
