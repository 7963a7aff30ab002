/*
 * Host stand-in for the boards' private EDMA interface (3.16): channels,
 * parameter slots, links and completion callbacks. Behind it,
 * host/src/edma.c executes the transfers of a channel whenever its event
 * (a peripheral's request, a chain from another channel or a manual
 * trigger) arrives, moving bytes between coherent DMA memory and the
 * register models of the SoC blocks.
 */
#ifndef HOSTK_LINUX_PLATFORM_DATA_EDMA_H
#define HOSTK_LINUX_PLATFORM_DATA_EDMA_H
#include <linux/types.h>
#include <linux/bitops.h>
#include <linux/dma-mapping.h>

/* One parameter set, as the controller holds it. */
struct edmacc_param {
	u32 opt;
	u32 src;
	u32 a_b_cnt;
	u32 dst;
	u32 src_dst_bidx;
	u32 link_bcntrld;
	u32 src_dst_cidx;
	u32 ccnt;
} __packed;

/* opt bits */
#define SAM BIT(0)
#define DAM BIT(1)
#define SYNCDIM BIT(2)
#define STATIC BIT(3)
#define EDMA_FWID (0x07 << 8)
#define TCCMODE BIT(11)
#define EDMA_TCC(t) ((t) << 12)
#define TCINTEN BIT(20)
#define ITCINTEN BIT(21)
#define TCCHEN BIT(22)
#define ITCCHEN BIT(23)

#define EDMA_DMA_COMPLETE 1
#define EDMA_DMA_CC_ERROR 2

#define EDMA_CTLR_CHAN(ctlr, chan) (((ctlr) << 16) | (chan))
#define EDMA_CTLR(i) ((i) >> 16)
#define EDMA_CHAN_SLOT(i) ((i) & 0xffff)

#define EDMA_CHANNEL_ANY -1
#define EDMA_SLOT_ANY -1
#define EDMA_CONT_PARAMS_ANY 1001
#define EDMA_CONT_PARAMS_FIXED_EXACT 1002
#define EDMA_CONT_PARAMS_FIXED_NOT_EXACT 1003

enum address_mode { INCR = 0, FIFO = 1 };
enum fifo_width { W8BIT = 0, W16BIT = 1, W32BIT = 2, W64BIT = 3, W128BIT = 4, W256BIT = 5 };
enum dma_event_q { EVENTQ_0 = 0, EVENTQ_1 = 1, EVENTQ_2 = 2, EVENTQ_3 = 3, EVENTQ_DEFAULT = -1 };
enum sync_dimension { ASYNC = 0, ABSYNC = 1 };

int edma_alloc_channel(int channel, void (*callback)(unsigned channel, u16 ch_status, void *data),
		       void *data, enum dma_event_q eventq_no);
void edma_free_channel(unsigned channel);
int edma_alloc_slot(unsigned ctlr, int slot);
void edma_free_slot(unsigned slot);
int edma_alloc_cont_slots(unsigned ctlr, unsigned int id, int slot, int count);
int edma_free_cont_slots(unsigned slot, int count);

void edma_set_src(unsigned slot, dma_addr_t src_port, enum address_mode mode, enum fifo_width);
void edma_set_dest(unsigned slot, dma_addr_t dest_port, enum address_mode mode, enum fifo_width);
dma_addr_t edma_get_position(unsigned slot, bool dst);
void edma_set_src_index(unsigned slot, s16 src_bidx, s16 src_cidx);
void edma_set_dest_index(unsigned slot, s16 dest_bidx, s16 dest_cidx);
void edma_set_transfer_params(unsigned slot, u16 acnt, u16 bcnt, u16 ccnt, u16 bcnt_rld,
			      enum sync_dimension sync_mode);
void edma_link(unsigned from, unsigned to);
void edma_unlink(unsigned from);
void edma_write_slot(unsigned slot, const struct edmacc_param *params);
void edma_read_slot(unsigned slot, struct edmacc_param *params);

int edma_start(unsigned channel);
void edma_stop(unsigned channel);
void edma_clean_channel(unsigned channel);
void edma_clear_event(unsigned channel);
#endif
