/* Kernel-side probe of the headset driver's context (see dhsg_probe.h). */
#include <linux/kernel.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>

#include "kesttvr_dhsg.h"
#include "dhsg_probe.h"

/* Returns 1 while the driver's context exists and 0 otherwise; the getters below fall back to a
   fixed negative value in the second case. */
int dhsg_probe_loaded(void)
{
	return dhsg_ctxt != NULL;
}

int dhsg_probe_rx_status(void)
{
	return dhsg_ctxt ? dhsg_ctxt->rx_status : -1;
}

int dhsg_probe_rx_bitcnt(void)
{
	return dhsg_ctxt ? dhsg_ctxt->rx_bitcnt : -1;
}

int dhsg_probe_tx_phase(void)
{
	/* Without a context this gives -100, not the -1 of the other getters. */
	return dhsg_ctxt ? dhsg_ctxt->tx_phase : -100;
}

int dhsg_probe_tx_cmd(void)
{
	return dhsg_ctxt ? dhsg_ctxt->tx_cmd : -1;
}

int dhsg_probe_txq_len(void)
{
	/* An absent driver reads as -1, which keeps it apart from an empty queue, read as 0. */
	if (!dhsg_ctxt)
		return -1;
	/* Adding the size keeps the difference from going negative once the write index has wrapped:
	   with a size of 16, write 2 and read 14 give (2 - 14 + 16) % 16 = 4. */
	return (dhsg_ctxt->txq_wr - dhsg_ctxt->txq_rd + DHSG_TXQ_SIZE) % DHSG_TXQ_SIZE;
}

int dhsg_probe_event(unsigned int type, unsigned int code, int value)
{
	unsigned long flags;
	int r;

	/* -1000 means the handler was not called at all. */
	if (!dhsg_ctxt || !dhsg_ctxt->input)
		return -1000;
	/* As the core: under the device's event lock, interrupts off. */
	local_irq_save(flags);
	preempt_disable();
	r = kesttvr_dhsg_event(dhsg_ctxt->input, type, code, value);
	preempt_enable();
	local_irq_restore(flags);
	return r;
}
