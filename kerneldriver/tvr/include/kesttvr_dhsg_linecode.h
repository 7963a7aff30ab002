/*
 * The DHSG line code, as pure functions over microsecond times, shared by
 * the headset driver's receiver and transmitter and by the tests and the
 * fuzzer that check them.
 *
 * A frame is 8 bit cells of 1250 us, most significant bit first. A 1 bit is
 * a 625 us pulse at the start of its cell, a 0 bit no pulse. Bit 7 is the
 * start pulse and is always 1.
 *
 * Microsecond times are (wall-clock seconds mod 1024) * 10^6 + us, so they
 * wrap at 1,024,000,000.
 */
#ifndef KESTTVR_DHSG_LINECODE_H
#define KESTTVR_DHSG_LINECODE_H

#include <linux/types.h>

#define DHSG_US_WRAP 1024000000u
#define DHSG_CELL_US 1250
#define DHSG_PULSE_US 625
#define DHSG_NCELLS 8
#define DHSG_RX_MAX_EDGES 9		/* the start pulse and up to eight more */
#define DHSG_RX_TOLERANCE_US 312	/* a pulse start may be this far off its cell */
#define DHSG_RX_BITCHECK_US 208
#define DHSG_RX_BYTECHECK_US 11250
#define DHSG_RX_MIN_PULSE_US 500

#define DHSG_TX_BITLEN_TOLERANCE_US 62
#define DHSG_TX_SEQ_CHECK_MAX_PHASE 18
#define DHSG_TX_PHASE_REQUESTED (-1)
#define DHSG_TX_PHASE_IDLE 0
#define DHSG_TX_PHASE_GAP 48		/* idle gap after the last pulse */
#define DHSG_TX_PHASE_PAUSE 72		/* pause after a timing error */
#define DHSG_TX_GAP_US 20000
#define DHSG_TX_PAUSE_US 30000

#ifdef __cplusplus
extern "C" {
#endif

/* Decoder state of one received frame. */
struct kesttvr_dhsg_rxdec {
	__u32 first;	/* time of the start pulse */
	__u32 prev;	/* time of the previous edge, wrap-adjusted */
	int pos;	/* bit position of the previous pulse */
	int code;	/* value so far; the start pulse adds nothing */
};

void kesttvr_dhsg_rxdec_init(struct kesttvr_dhsg_rxdec *d, __u32 first);

/*
 * Feeds the next edge at *t. A time below the start pulse's has wrapped and
 * is moved up by DHSG_US_WRAP in place, so the caller's table stays
 * monotonic for the edges after it. *delta gets the distance to the
 * previous edge and *dev the deviation from the nearest cell start.
 * Returns 0, or -1 when the pulse cannot belong to this frame: more than
 * DHSG_RX_TOLERANCE_US off its cell, in the same cell as the previous one,
 * or past the last cell.
 */
int kesttvr_dhsg_rxdec_edge(struct kesttvr_dhsg_rxdec *d, __u32 *t, int *delta, int *dev);

/* The whole frame: the code, or -1 as above (with *bad the failing edge). */
int kesttvr_dhsg_rx_decode(__u32 *edge_us, int nedges_after_first, int *bad);

/* Whether cell j (0 = the start bit) of the frame carries a 1. */
static inline int kesttvr_dhsg_cell_is_one(int cmd, int j)
{
	return j >= 0 && j < DHSG_NCELLS && ((cmd << j) & 0x80) != 0;
}

/*
 * The transmitter's schedule: from phase k, entering n = k + 1, the next
 * phase, the output level the next run drives and the interval to it.
 * cmd carries the start bit (bit 7).
 */
int kesttvr_dhsg_tx_next_phase(int cmd, int n, int *level, __u32 *interval_us);

/* The start-error budget of an even phase: 18.75 us per phase. */
static inline int kesttvr_dhsg_tx_seq_tolerance(int phase)
{
	return (3750 * phase) / 200;
}

#ifdef __cplusplus
}
#endif
#endif
