/*
 * Host stand-in: disabling local interrupts is tracked as a nesting depth so
 * the simulation can report what must not happen inside such a section.
 */
#ifndef HOSTK_LINUX_IRQFLAGS_H
#define HOSTK_LINUX_IRQFLAGS_H
unsigned long hostk_local_irq_save(void);
void hostk_local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = hostk_local_irq_save())
#define local_irq_restore(flags) hostk_local_irq_restore(flags)
#define local_irq_disable() ((void)hostk_local_irq_save())
#define local_irq_enable() hostk_local_irq_restore(0)
#endif
