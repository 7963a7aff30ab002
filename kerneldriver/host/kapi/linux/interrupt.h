#ifndef HOSTK_LINUX_INTERRUPT_H
#define HOSTK_LINUX_INTERRUPT_H
#include <linux/kernel.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#endif
