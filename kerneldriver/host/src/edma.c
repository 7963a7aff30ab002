/*
 * The EDMA controller: 64 channels, each with the parameter set of its own
 * number, and parameter slots 64-255 for links. A channel runs one
 * transfer step per trigger -- one array (A-synchronised) or one frame
 * (AB-synchronised) -- and updates its parameter set in place as the
 * hardware does. When the set is used up it is reloaded from its link, or
 * becomes a null set. Completion codes chain other channels and raise the
 * completion interrupt of the channel with that number; the interrupts of
 * one hardware event are delivered, in hard-irq context, once the whole
 * chain has moved its data, as the processor sees them on the board.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/platform_data/edma.h>

#include "hostk_core.h"
#include "hostk_am335x.h"

/* Emulates the EDMA driver calls on plain arrays held in the single static E. Setup calls edit
   parameter sets in E.param, and edma_start or hostk_edma_event leads through trigger() to step(),
   which copies bytes over the simulated bus and advances the set. The public calls reduce a
   channel or slot number with EDMA_CHAN_SLOT before they index E. A channel has to be allocated,
   given its set and started, in that order, before an event moves data. Misuse is reported as a
   violation, and hostk_edma_reset returns E to zero. */
#define NCHAN 64
#define NPARAM 256
#define PARAM_BASE 0x4000u
#define NULL_LINK 0xffffu

/* Channels whose event a modelled peripheral raises; the others are free
 * for chaining and manual triggers. */
static int has_hw_event(unsigned int ch)
{
	/* edma_alloc_channel passes over these for EDMA_CHANNEL_ANY, and edma_start only enables them,
	   leaving the trigger to hostk_edma_event. */
	return ch >= 48 && ch <= 51;	/* timers 4-7 */
}

struct chan {
	int allocated;
	void (*cb)(unsigned channel, u16 ch_status, void *data);
	void *data;
	int enabled;	/* hardware event enabled (edma_start) */
};

/* A parameter set below NCHAN belongs to the channel of that number, so its ownership is read from
   ch[].allocated; slot_used matters from NCHAN upwards. */
static struct {
	struct chan ch[NCHAN];
	struct edmacc_param param[NPARAM];
	int slot_used[NPARAM];
	/* Nesting depth of trigger(); the outermost call alone delivers interrupts. */
	int in_chain;
	/* One bit per completion code, so two completions with the same code before delivery give one
	   callback. */
	uint64_t pending_irq;
	struct hostk_injector fail_channel, fail_slot, fail_start;
	struct hostk_edma_stats st;
} E;

/* Its counts are zero, so a trigger on it moves nothing and step() counts a null trigger. */
static const struct edmacc_param null_set = { .link_bcntrld = NULL_LINK };

/* Returns NULL only for a set beyond NPARAM. A set that exists but is not allocated is reported
   and still returned, so the caller's access goes ahead. */
static struct edmacc_param *param_of(unsigned int slot, const char *what)
{
	slot = EDMA_CHAN_SLOT(slot);
	if (slot >= NPARAM) {
		hostk_report_violation("%s on parameter set %u, which does not exist", what, slot);
		return NULL;
	}
	if (slot < NCHAN ? !E.ch[slot].allocated : !E.slot_used[slot])
		hostk_report_violation("%s on parameter set %u, which is not allocated", what, slot);
	return &E.param[slot];
}

/* Stricter than param_of: an unallocated channel is reported and gives NULL, so callers must test
   the result. */
static struct chan *chan_of(unsigned int channel, const char *what)
{
	channel = EDMA_CHAN_SLOT(channel);
	if (channel >= NCHAN || !E.ch[channel].allocated) {
		hostk_report_violation("%s on channel %u, which is not allocated", what, channel);
		return NULL;
	}
	return &E.ch[channel];
}

/* A given channel is taken if it is free, with -EBUSY if not. The callback may be NULL, as
   trigger() tests it before the call. */
int edma_alloc_channel(int channel, void (*callback)(unsigned channel, u16 ch_status, void *data),
		       void *data, enum dma_event_q eventq_no)
{
	int c;

	if (hostk_inject(&E.fail_channel))
		return -EBUSY;
	if (channel == EDMA_CHANNEL_ANY) {
		/* Searches downwards, so the first EDMA_CHANNEL_ANY gets 63, and 51 to 48 are skipped. */
		for (c = NCHAN - 1; c >= 0; c--)
			if (!E.ch[c].allocated && !has_hw_event((unsigned int)c))
				break;
		if (c < 0)
			return -ENOMEM;
	} else {
		c = EDMA_CHAN_SLOT(channel);
		if (c >= NCHAN)
			return -EINVAL;
		if (E.ch[c].allocated)
			return -EBUSY;
	}
	memset(&E.ch[c], 0, sizeof(E.ch[c]));
	E.ch[c].allocated = 1;
	E.ch[c].cb = callback;
	E.ch[c].data = data;
	/* Clears what an earlier owner left, so a trigger before setup moves no data. */
	E.param[c] = null_set;
	return EDMA_CTLR_CHAN(0, c);
}

/* Clearing allocated also drops a completion still pending for this channel, since trigger()
   checks it at delivery. */
void edma_free_channel(unsigned channel)
{
	struct chan *c = chan_of(channel, "edma_free_channel");

	if (!c)
		return;
	memset(c, 0, sizeof(*c));
	E.param[EDMA_CHAN_SLOT(channel)] = null_set;
}

/* First fit from slot 64 up; returns -1 when no run of count free slots is left. */
static int find_free_slots(int count)
{
	int s, n;

	/* Keeps the whole run inside the table: with count 3 the last start tried is 253, covering 253
	   to 255. */
	for (s = NCHAN; s + count <= NPARAM; s++) {
		for (n = 0; n < count && !E.slot_used[s + n]; n++)
			;
		if (n == count)
			return s;
	}
	return -1;
}

int edma_alloc_slot(unsigned ctlr, int slot)
{
	if (hostk_inject(&E.fail_slot))
		return -ENOMEM;
	if (slot == EDMA_SLOT_ANY) {
		slot = find_free_slots(1);
		if (slot < 0)
			return -ENOMEM;
	} else {
		slot = EDMA_CHAN_SLOT(slot);
		/* A channel's own set cannot be claimed as a link slot and gets the same -EBUSY as a slot
		   in use. */
		if (slot < NCHAN || slot >= NPARAM || E.slot_used[slot])
			return -EBUSY;
	}
	E.slot_used[slot] = 1;
	E.param[slot] = null_set;
	return EDMA_CTLR_CHAN((int)ctlr, slot);
}

void edma_free_slot(unsigned slot)
{
	slot = EDMA_CHAN_SLOT(slot);
	if (slot < NCHAN)
		return;	/* a channel's own set: freed with the channel */
	if (slot >= NPARAM || !E.slot_used[slot]) {
		hostk_report_violation("edma_free_slot of slot %u, which is not allocated", slot);
		return;
	}
	E.slot_used[slot] = 0;
	E.param[slot] = null_set;
}

int edma_alloc_cont_slots(unsigned ctlr, unsigned int id, int slot, int count)
{
	int s, i;

	if (count <= 0)
		return -EINVAL;
	if (hostk_inject(&E.fail_slot))
		return -ENOMEM;
	/* With an id other than EDMA_CONT_PARAMS_ANY, the run must start exactly at slot. */
	if (id == EDMA_CONT_PARAMS_ANY) {
		s = find_free_slots(count);
		if (s < 0)
			return -EBUSY;
	} else {
		s = EDMA_CHAN_SLOT(slot);
		if (s < NCHAN || s + count > NPARAM)
			return -EINVAL;
		/* The whole run is checked before the first slot is claimed, so a refusal leaves nothing
		   half taken. */
		for (i = 0; i < count; i++)
			if (E.slot_used[s + i])
				return -EBUSY;
	}
	for (i = 0; i < count; i++) {
		E.slot_used[s + i] = 1;
		E.param[s + i] = null_set;
	}
	return EDMA_CTLR_CHAN((int)ctlr, s);
}

/* Each slot goes through edma_free_slot, so one that is not allocated is reported and the rest are
   still freed. */
int edma_free_cont_slots(unsigned slot, int count)
{
	int i;

	for (i = 0; i < count; i++)
		edma_free_slot(slot + (unsigned)i);
	return 0;
}

/* The mode and width go into opt. Source and destination share the one width field, so a later
   edma_set_dest in FIFO mode replaces the width set here. */
void edma_set_src(unsigned slot, dma_addr_t src_port, enum address_mode mode, enum fifo_width w)
{
	struct edmacc_param *p = param_of(slot, "edma_set_src");

	if (!p)
		return;
	if (mode == FIFO)
		p->opt = (p->opt & ~(u32)EDMA_FWID) | SAM | ((u32)(w & 0x7) << 8);
	else
		p->opt &= ~(u32)SAM;
	p->src = src_port;
}

void edma_set_dest(unsigned slot, dma_addr_t dest_port, enum address_mode mode, enum fifo_width w)
{
	struct edmacc_param *p = param_of(slot, "edma_set_dest");

	if (!p)
		return;
	if (mode == FIFO)
		p->opt = (p->opt & ~(u32)EDMA_FWID) | DAM | ((u32)(w & 0x7) << 8);
	else
		p->opt &= ~(u32)DAM;
	p->dst = dest_port;
}

/* Reads the live address, which step() advances in place; 0 is returned for a set that does not
   exist. */
dma_addr_t edma_get_position(unsigned slot, bool dst)
{
	struct edmacc_param *p = param_of(slot, "edma_get_position");

	return p ? (dst ? p->dst : p->src) : 0;
}

void edma_set_src_index(unsigned slot, s16 src_bidx, s16 src_cidx)
{
	struct edmacc_param *p = param_of(slot, "edma_set_src_index");

	if (!p)
		return;
	/* Source indexes live in the low half and destination indexes in the high half. The u16 cast
	   keeps a negative index in its half: -2 becomes 0xfffe, where plain sign extension would
	   overwrite the destination index. */
	p->src_dst_bidx = (p->src_dst_bidx & 0xffff0000u) | (u16)src_bidx;
	p->src_dst_cidx = (p->src_dst_cidx & 0xffff0000u) | (u16)src_cidx;
}

void edma_set_dest_index(unsigned slot, s16 dest_bidx, s16 dest_cidx)
{
	struct edmacc_param *p = param_of(slot, "edma_set_dest_index");

	if (!p)
		return;
	p->src_dst_bidx = (p->src_dst_bidx & 0xffffu) | (u32)(u16)dest_bidx << 16;
	p->src_dst_cidx = (p->src_dst_cidx & 0xffffu) | (u32)(u16)dest_cidx << 16;
}

void edma_set_transfer_params(unsigned slot, u16 acnt, u16 bcnt, u16 ccnt, u16 bcnt_rld,
			      enum sync_dimension sync_mode)
{
	struct edmacc_param *p = param_of(slot, "edma_set_transfer_params");

	if (!p)
		return;
	/* The reload count shares its word with the link, which is kept here. */
	p->link_bcntrld = (p->link_bcntrld & 0xffffu) | (u32)bcnt_rld << 16;
	if (sync_mode == ABSYNC)
		p->opt |= SYNCDIM;
	else
		p->opt &= ~(u32)SYNCDIM;
	/* For acnt 512 and bcnt 4 the word is 0x00040200; step() splits it the same way. */
	p->a_b_cnt = (u32)bcnt << 16 | acnt;
	p->ccnt = ccnt;
}

void edma_link(unsigned from, unsigned to)
{
	struct edmacc_param *p = param_of(from, "edma_link");

	if (!p || !param_of(to, "edma_link"))
		return;
	/* The link is stored as an address, with sets 0x20 bytes apart: slot 64 becomes 0x4000 + 0x800
	   = 0x4800. step() reverses this to find the set. */
	p->link_bcntrld = (p->link_bcntrld & 0xffff0000u) |
			  (PARAM_BASE + 0x20u * EDMA_CHAN_SLOT(to));
}

/* NULL_LINK is all ones in the low half, so OR is enough and the reload count above it survives. */
void edma_unlink(unsigned from)
{
	struct edmacc_param *p = param_of(from, "edma_unlink");

	if (p)
		p->link_bcntrld |= NULL_LINK;
}

/* Replaces the whole set, link included, so an edma_link made before this call is lost. */
void edma_write_slot(unsigned slot, const struct edmacc_param *params)
{
	struct edmacc_param *p = param_of(slot, "edma_write_slot");

	if (p)
		*p = *params;
}

void edma_read_slot(unsigned slot, struct edmacc_param *params)
{
	struct edmacc_param *p = param_of(slot, "edma_read_slot");

	if (p)
		*params = *p;
}

static void trigger(unsigned int ch);

/* On a channel without a hardware event the transfer, its chain and the callbacks all run before
   this returns. */
int edma_start(unsigned channel)
{
	struct chan *c = chan_of(channel, "edma_start");

	if (!c)
		return -EINVAL;
	if (hostk_inject(&E.fail_start))
		return -EINVAL;
	if (has_hw_event(EDMA_CHAN_SLOT(channel)))
		c->enabled = 1;
	else
		trigger(EDMA_CHAN_SLOT(channel));	/* no event: one manual trigger */
	return 0;
}

/* Masks the event but leaves the parameter set alone, so a later edma_start goes on from where the
   transfer stood. */
void edma_stop(unsigned channel)
{
	struct chan *c = chan_of(channel, "edma_stop");

	if (c)
		c->enabled = 0;
}

void edma_clean_channel(unsigned channel)
{
	chan_of(channel, "edma_clean_channel");
}

void edma_clear_event(unsigned channel)
{
	chan_of(channel, "edma_clear_event");
}

/* ---- the engine ------------------------------------------------------------ */

static void move(const struct edmacc_param *p, u32 src, u32 dst, unsigned int acnt)
{
	/* Large enough for the biggest 16-bit acnt, 65535. */
	uint8_t buf[65536];

	/* A failed read skips the write, and a failed transfer is left out of the statistics. */
	if (hostk_bus_read(src, buf, acnt) || hostk_bus_write(dst, buf, acnt)) {
		hostk_report_violation("EDMA transfer of %u bytes from 0x%08x to 0x%08x: nothing answers there",
				       acnt, src, dst);
		return;
	}
	E.st.transfers++;
	E.st.bytes += acnt;
}

/* Runs one transfer step of channel ch; returns the channel to chain, or -1. */
static int step(unsigned int ch, int *irq_tcc)
{
	struct edmacc_param *p = &E.param[ch];
	unsigned int acnt = p->a_b_cnt & 0xffff, bcnt = p->a_b_cnt >> 16, i;
	/* Indexes are signed, so a transfer can walk backwards; the later casts through s32 to u32
	   make the address sums wrap correctly. */
	s16 sb = (s16)(p->src_dst_bidx & 0xffff), db = (s16)(p->src_dst_bidx >> 16);
	s16 sc = (s16)(p->src_dst_cidx & 0xffff), dc = (s16)(p->src_dst_cidx >> 16);
	unsigned int tcc = (p->opt >> 12) & 0x3f;
	int final;

	*irq_tcc = -1;
	/* One zero count is enough to make the set null; it is left unchanged. */
	if (!acnt || !bcnt || !p->ccnt) {
		E.st.null_triggers++;
		return -1;
	}
	/* AB-synchronised: one trigger moves bcnt arrays, and the frame index counts from the frame's
	   start, not its last array. With src 0x1000, array index 4, frame index 16 and bcnt 3, it
	   reads 0x1000, 0x1004 and 0x1008, then src becomes 0x1010. */
	if (p->opt & SYNCDIM) {
		u32 s0 = p->src, d0 = p->dst;

		for (i = 0; i < bcnt; i++)
			move(p, s0 + (u32)(s32)sb * i, d0 + (u32)(s32)db * i, acnt);
		p->src = s0 + (u32)(s32)sc;
		p->dst = d0 + (u32)(s32)dc;
		p->ccnt--;
		final = p->ccnt == 0;
	} else {
		/* A-synchronised: one array per trigger. With bcnt 2, ccnt 2 and a reload of 2, the fourth
		   trigger is the final one. */
		move(p, p->src, p->dst, acnt);
		if (bcnt > 1) {
			p->src += (u32)(s32)sb;
			p->dst += (u32)(s32)db;
			p->a_b_cnt = (u32)(bcnt - 1) << 16 | acnt;
			final = 0;
		} else {
			/* Last array of a frame: the frame index replaces the array index. */
			p->src += (u32)(s32)sc;
			p->dst += (u32)(s32)dc;
			/* The reload count already sits in the upper half, where bcnt belongs, so no shift is
			   needed. */
			p->a_b_cnt = (p->link_bcntrld & 0xffff0000u) | acnt;
			p->ccnt--;
			final = p->ccnt == 0;
		}
	}
	if (final) {
		/* Link and chain are read before the reload overwrites the set. The linked set is copied,
		   so its slot keeps full counts and can be reloaded again. */
		u32 link = p->link_bcntrld & 0xffff;
		int chain = (p->opt & TCCHEN) ? (int)tcc : -1;

		if (p->opt & TCINTEN)
			*irq_tcc = (int)tcc;
		if (p->opt & STATIC) {
			/* stays as it is */
		} else if (link != NULL_LINK && link >= PARAM_BASE &&
			   (link - PARAM_BASE) / 0x20u < NPARAM) {
			*p = E.param[(link - PARAM_BASE) / 0x20u];
		} else {
			*p = null_set;
		}
		return chain;
	}
	/* Steps before the final one use their own enable bits, ITCINTEN and ITCCHEN, with the same
	   completion code. */
	if (p->opt & ITCINTEN)
		*irq_tcc = (int)tcc;
	return (p->opt & ITCCHEN) ? (int)tcc : -1;
}

/* Follows a chain with a queue instead of recursion, then delivers the interrupts it collected,
   lowest code first. */
static void trigger(unsigned int ch)
{
	/* Bounds the whole chain, first step included, since entries are not reused. A chain that
	   loops back on itself ends here with a violation, and the interrupts gathered so far are
	   still delivered. */
	unsigned int queue[16];
	size_t head = 0, tail = 0;
	int depth = E.in_chain++;

	queue[tail++] = ch;
	while (head < tail) {
		int irq, next = step(queue[head++], &irq);

		if (irq >= 0)
			E.pending_irq |= 1ull << irq;
		if (next >= 0) {
			if (tail == ARRAY_SIZE(queue)) {
				hostk_report_violation("EDMA chain of more than %zu steps", ARRAY_SIZE(queue));
				break;
			}
			queue[tail++] = (unsigned int)next;
		}
	}
	E.in_chain--;
	/* A trigger nested inside a running step leaves its bits for the outer call. */
	if (depth)
		return;
	/* The chain has moved its data; now the processor takes the interrupts. */
	while (E.pending_irq) {
		int c = __builtin_ctzll(E.pending_irq);
		struct chan *cp = &E.ch[c];

		/* Cleared before the callback, so a completion that the callback itself causes is not
		   lost. */
		E.pending_irq &= ~(1ull << c);
		if (cp->allocated && cp->cb) {
			struct hostk_ctx_save cs = hostk_ctx_enter(CTX_HARDIRQ, 1);
			uint64_t t0 = hostk_cpu_ns();

			cp->cb(EDMA_CTLR_CHAN(0, c), EDMA_DMA_COMPLETE, cp->data);
			E.st.irq_cpu_ns += hostk_cpu_ns() - t0;
			E.st.irqs++;
			hostk_ctx_leave(cs, 1, "EDMA completion callback");
		}
	}
}

void hostk_edma_event(unsigned int event)
{
	if (event >= NCHAN || !E.ch[event].allocated || !E.ch[event].enabled) {
		E.st.missed++;
		return;
	}
	E.st.events++;
	trigger(event);
	hostk_run_work_outside_loop();
}

void hostk_fail_edma_channel(int skip, int count)
{
	hostk_inject_set(&E.fail_channel, skip, count);
}

void hostk_fail_edma_slot(int skip, int count)
{
	hostk_inject_set(&E.fail_slot, skip, count);
}

void hostk_fail_edma_start(int skip, int count)
{
	hostk_inject_set(&E.fail_start, skip, count);
}

/* Channels and link slots together; a channel's own set is not counted twice. Nonzero after
   teardown means a leak. */
size_t hostk_edma_claimed(void)
{
	size_t n = 0;
	int i;

	for (i = 0; i < NCHAN; i++)
		n += E.ch[i].allocated ? 1 : 0;
	for (i = NCHAN; i < NPARAM; i++)
		n += E.slot_used[i] ? 1 : 0;
	return n;
}

void hostk_edma_get_stats(struct hostk_edma_stats *st)
{
	*st = E.st;
}

void hostk_edma_reset(void)
{
	/* Sets become all zero rather than null_set, which is enough because allocation writes
	   null_set first. */
	memset(&E, 0, sizeof(E));
}
