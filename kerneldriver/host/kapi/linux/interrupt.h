/*
 * Interrupt-line interface for drivers: a handler receives the line number and the dev_id given
 * when the line was requested, and reports whether the interrupt was its own. The trigger flags
 * are separate bits, so they can be combined.
 */
#ifndef HOSTK_LINUX_INTERRUPT_H
#define HOSTK_LINUX_INTERRUPT_H
#include <linux/kernel.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
/* Only GPIO interrupts exist in the simulation (gpio_to_irq). */
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
#endif
