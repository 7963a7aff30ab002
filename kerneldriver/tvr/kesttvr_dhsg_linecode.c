// SPDX-License-Identifier: GPL-2.0
/*
 * kest_dhsg: the DHSG line code as pure functions over microsecond times
 * (see kesttvr_dhsg_linecode.h). No state and no I/O here: the receiver's
 * byte check and the transmitter's timer feed these, and so do the tests.
 */
#include <linux/kernel.h>

#include "kesttvr_dhsg_linecode.h"

void kesttvr_dhsg_rxdec_init(struct kesttvr_dhsg_rxdec *d, u32 first)
{
	d->first = first;
	d->prev = first;
	d->pos = 7;
	d->code = 0;
}

int kesttvr_dhsg_rxdec_edge(struct kesttvr_dhsg_rxdec *d, u32 *t, int *delta, int *dev)
{
	u32 dt;
	int cells, rem;

	/* Times are taken modulo 1024 s; one wrap fits in a u32. */
	if (*t < d->first)
		*t += DHSG_US_WRAP;
	dt = *t - d->prev;
	d->prev = *t;
	/* A frame is 10 ms long; clamping keeps the int arithmetic defined
	 * for times that cannot belong to one anyway. */
	if (dt > DHSG_RX_BYTECHECK_US * 4)
		dt = DHSG_RX_BYTECHECK_US * 4;
	*delta = (int)dt;
	cells = ((int)dt + DHSG_PULSE_US) / DHSG_CELL_US;
	/* Signed distance to the nearest cell start: 1250 +- 312 is accepted,
	 * 313 off is not. */
	rem = (int)dt % DHSG_CELL_US;
	*dev = rem > DHSG_PULSE_US ? rem - DHSG_CELL_US : rem;
	if (*dev > DHSG_RX_TOLERANCE_US || *dev < -DHSG_RX_TOLERANCE_US)
		return -1;
	/* Two pulses in one cell would add the same bit twice and carry into
	 * the next one; a pulse after the last cell has no bit to set. Neither
	 * can come from a frame, so the frame is dropped like a misplaced one. */
	if (cells == 0 || d->pos - cells < 0)
		return -1;
	d->pos -= cells;
	d->code += 1 << d->pos;
	return 0;
}

int kesttvr_dhsg_rx_decode(u32 *edge_us, int nedges_after_first, int *bad)
{
	struct kesttvr_dhsg_rxdec d;
	int i, delta, dev;

	kesttvr_dhsg_rxdec_init(&d, edge_us[0]);
	for (i = 1; i <= nedges_after_first && i < DHSG_RX_MAX_EDGES; i++) {
		if (kesttvr_dhsg_rxdec_edge(&d, &edge_us[i], &delta, &dev)) {
			if (bad)
				*bad = i;
			return -1;
		}
	}
	return d.code;
}

int kesttvr_dhsg_tx_next_phase(int cmd, int n, int *level, u32 *interval_us)
{
	int cell, m;

	if (n & 1) {
		/* A pulse has just started; it ends after its 625 us. */
		*level = 0;
		*interval_us = DHSG_PULSE_US;
		return n;
	}
	/* A pulse has just ended: the next run starts the next one. */
	*level = 1;
	if (n > 15) {
		*level = 0;
		*interval_us = DHSG_PULSE_US + DHSG_TX_GAP_US;
		return DHSG_TX_PHASE_GAP;
	}
	cell = n / 2;
	if (kesttvr_dhsg_cell_is_one(cmd, cell)) {
		*interval_us = DHSG_PULSE_US;
		return n;
	}
	for (m = cell + 1; m < DHSG_NCELLS; m++) {
		if (kesttvr_dhsg_cell_is_one(cmd, m)) {
			*interval_us = DHSG_PULSE_US + DHSG_CELL_US * (m - cell);
			return 2 * m;
		}
	}
	*level = 0;
	*interval_us = DHSG_PULSE_US + DHSG_CELL_US * (DHSG_NCELLS - 1 - cell) + DHSG_TX_GAP_US;
	return DHSG_TX_PHASE_GAP;
}
