/*
 * Nested preemption control and queries for interrupt and atomic context.
 */
#ifndef HOSTK_LINUX_PREEMPT_H
#define HOSTK_LINUX_PREEMPT_H
void preempt_disable(void);
void preempt_enable(void);
int in_interrupt(void);
int in_atomic(void);
#endif
