/*
 * Control side of the AM335x blocks in the host kernel simulation: the
 * memory-mapped register models (clock manager, McSPI0, GPIO banks 0 and 1,
 * the dual-mode timers), coherent DMA memory, the EDMA engine and the
 * device-tree nodes. A board emulator plugs in behind the pins
 * (hostk_am335x_set_board); tests inject failures, count what is still
 * claimed after a driver let go, and read the engine's work figures.
 *
 * Everything is reset by hostk_reset(). Plain C, usable from C++.
 */
#ifndef HOSTK_AM335X_H
#define HOSTK_AM335X_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTK_AM335X_CM_PER 0x44E00000u
#define HOSTK_AM335X_GPIO0 0x44E07000u
#define HOSTK_AM335X_MCSPI0 0x48030000u
#define HOSTK_AM335X_GPIO1 0x4804C000u
#define HOSTK_AM335X_TIMER(n) (0x48040000u + 0x2000u * ((n) - 2)) /* timers 2-7 */

/* ---- the board behind the pins ------------------------------------------- */

struct hostk_am335x_board {
	/* One McSPI0 burst: bytes shifted out in order at the current virtual
	 * time; the shift registers latch when the burst ends. */
	void (*spi_burst)(void *ctx, const uint8_t *bytes, size_t n);
	/* Level of the 32 pins of GPIO bank 0 or 1 as the data-in register
	 * reads them now. */
	uint32_t (*gpio_datain)(void *ctx, int bank);
};
/* NULL: nothing attached, pins read 0 and shifted bytes go nowhere. */
void hostk_am335x_set_board(const struct hostk_am335x_board *board, void *ctx);

/* ---- mapping, DMA memory, device tree -------------------------------------- */

size_t hostk_iomap_live(void);
void hostk_fail_ioremap(int skip, int count);
size_t hostk_dma_live(void);
void hostk_fail_dma_alloc(int skip, int count);
/* A device-tree node; has_reg 0 gives a node without a register range. */
void hostk_of_add_node(const char *name, const char *full_name, int has_reg, uint32_t reg_start,
		       uint32_t reg_size);
/* References taken by of_find_node_by_name/of_node_get and not put back. */
int hostk_of_refs_held(void);

/* GPIO lines requested and not freed. */
int hostk_gpio_requested_count(void);

/* ---- McSPI0 ----------------------------------------------------------------- */

struct hostk_mcspi_state {
	int clock_on;		/* the clock manager enabled the module clock */
	int configured;		/* reset done, then the channel set up for the shift-out */
	uint32_t sysconfig, modulctrl, ch0conf, ch0ctrl, syst, wakeupenable;
	uint64_t bytes_shifted;
	uint64_t bytes_dropped;	/* written while not configured */
};
void hostk_mcspi_get(struct hostk_mcspi_state *st);
/* Hardware that hangs: the module clock never reports functional, or the
 * soft reset never completes. */
void hostk_mcspi_set_stuck(int clock_stuck, int reset_stuck);

/* ---- dual-mode timers -------------------------------------------------------- */

/* Functional clock of every timer as it comes out of reset, and the system
 * clock a timer gets when its source is switched (default 24 MHz both). */
void hostk_dmtimer_set_rates(unsigned long fclk_hz, unsigned long sysclk_hz);
void hostk_fail_dmtimer_request(int skip, int count);
void hostk_fail_dmtimer_fclk(int skip, int count);
void hostk_fail_dmtimer_set_source(int skip, int count);
/* Timers requested and not freed. */
int hostk_dmtimer_claimed(void);
struct hostk_dmtimer_state {
	int claimed, enabled, running, autoreload, prescaler_on;
	uint32_t load, irqenable, irqstatus;
	unsigned long rate_hz;
	uint64_t overflows;
	uint64_t dma_events;	/* overflows that raised the DMA request */
};
/* n = 2 ... 7 */
void hostk_dmtimer_get(int n, struct hostk_dmtimer_state *st);

/* ---- EDMA ---------------------------------------------------------------------- */

void hostk_fail_edma_channel(int skip, int count);
void hostk_fail_edma_slot(int skip, int count);
void hostk_fail_edma_start(int skip, int count);
/* Channels and parameter slots allocated and not freed. */
size_t hostk_edma_claimed(void);
struct hostk_edma_stats {
	uint64_t events;	/* hardware events that started a channel */
	uint64_t missed;	/* hardware events on a channel not enabled */
	uint64_t transfers;	/* arrays moved */
	uint64_t bytes;
	uint64_t null_triggers;	/* triggers that found a used-up parameter set */
	uint64_t irqs;		/* completion callbacks run */
	uint64_t irq_cpu_ns;	/* host CPU time spent in them */
};
void hostk_edma_get_stats(struct hostk_edma_stats *st);

/* ---- work accounting ----------------------------------------------------------- */

/* Work items run on the named work queue and the host CPU time they took. */
void hostk_workqueue_stats(const char *name, uint64_t *runs, uint64_t *cpu_ns);
/* While held, the named queue's items stay queued (a busy system); a flush
 * of the queue releases it. */
void hostk_workqueue_hold(const char *name, int hold);

#ifdef __cplusplus
}
#endif
#endif
