/*
 * Kernel-side probes of the AM335x models for the host layer's own tests:
 * an EDMA chain on coherent memory, and a dual-mode timer raising its DMA
 * event.
 */
#include <linux/kernel.h>
#include <linux/dma-mapping.h>
#include <linux/of.h>
#include <linux/platform_data/edma.h>
#include <plat/dmtimer.h>

#include "hostk_probe_am335x.h"

static u8 *src, *dst;
static dma_addr_t src_dma, dst_dma;
static int ch_a = -1, ch_b = -1, slot = -1, irqs;

static void probe_cb(unsigned channel, u16 status, void *data)
{
	if (status == EDMA_DMA_COMPLETE && (int)channel == ch_b)
		irqs++;
}

int probe_edma_setup(void)
{
	struct edmacc_param p;
	int i;

	src = dma_alloc_coherent(NULL, 64, &src_dma, GFP_KERNEL);
	dst = dma_alloc_coherent(NULL, 64, &dst_dma, GFP_KERNEL);
	if (!src || !dst)
		return -1;
	for (i = 0; i < 64; i++) {
		src[i] = (u8)i;
		dst[i] = 0;
	}
	irqs = 0;
	ch_a = edma_alloc_channel(EDMA_CHANNEL_ANY, NULL, NULL, EVENTQ_DEFAULT);
	ch_b = edma_alloc_channel(EDMA_CHANNEL_ANY, probe_cb, NULL, EVENTQ_DEFAULT);
	slot = edma_alloc_slot(0, EDMA_SLOT_ANY);
	if (ch_a < 0 || ch_b < 0 || slot < 0)
		return -2;
	/* a: 2 frames of 3 arrays of 2 bytes; the second frame starts 10 bytes
	 * into the source; every array chains b, the last one interrupts. */
	memset(&p, 0, sizeof(p));
	p.opt = ITCCHEN | TCCHEN | TCINTEN | EDMA_TCC(ch_b);
	p.src = src_dma;
	p.dst = dst_dma;
	p.a_b_cnt = 3 << 16 | 2;
	p.src_dst_bidx = 2 | 2 << 16;
	p.src_dst_cidx = 6 | 2 << 16;
	p.link_bcntrld = 3 << 16;
	p.ccnt = 2;
	edma_write_slot(slot, &p);
	edma_write_slot(ch_a, &p);
	edma_link(ch_a, slot);
	edma_link(slot, slot);
	/* b: one frame of two bytes, then a null set. */
	memset(&p, 0, sizeof(p));
	p.opt = SYNCDIM;
	p.src = src_dma + 60;
	p.dst = dst_dma + 40;
	p.a_b_cnt = 2 << 16 | 1;
	p.src_dst_bidx = 1 | 1 << 16;
	p.link_bcntrld = 0xffff;
	p.ccnt = 1;
	edma_write_slot(ch_b, &p);
	return 0;
}

int probe_edma_trigger(void)
{
	return edma_start(ch_a);	/* no hardware event: one manual trigger */
}

const unsigned char *probe_edma_dst(void)
{
	return dst;
}

int probe_edma_irqs(void)
{
	return irqs;
}

void probe_edma_teardown(void)
{
	edma_free_channel(ch_a);
	edma_free_channel(ch_b);
	edma_free_slot(slot);
	dma_free_coherent(NULL, 64, src, src_dma);
	dma_free_coherent(NULL, 64, dst, dst_dma);
}

static struct omap_dm_timer *timer;
static int timer_ch = -1;

int probe_timer_start(void)
{
	struct device_node *np = NULL;
	struct edmacc_param p;

	while ((np = of_find_node_by_name(np, "timer")) && np->hostk_reg_start != 0x48044000)
		;
	if (!np)
		return -1;
	timer = omap_dm_timer_request_by_node(np);
	of_node_put(np);
	if (!timer)
		return -2;
	/* The DMA event needs an enabled channel; it moves nothing of use. */
	timer_ch = edma_alloc_channel(48, NULL, NULL, EVENTQ_DEFAULT);
	if (timer_ch < 0)
		return -3;
	memset(&p, 0, sizeof(p));
	edma_write_slot(timer_ch, &p);
	edma_start(timer_ch);
	omap_dm_timer_enable(timer);
	omap_dm_timer_set_load(timer, 1, (unsigned int)-3000);
	omap_dm_timer_set_int_enable(timer, OMAP_TIMER_INT_OVERFLOW);
	omap_dm_timer_start(timer);
	return 0;
}

void probe_timer_ack(void)
{
	omap_dm_timer_write_status(timer, OMAP_TIMER_INT_OVERFLOW);
}

void probe_timer_stop(void)
{
	omap_dm_timer_stop(timer);
	omap_dm_timer_disable(timer);
	omap_dm_timer_free(timer);
	edma_free_channel(timer_ch);
}
