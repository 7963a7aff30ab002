/* Busy waits pass virtual time without running anything else; msleep lets
 * the simulation run due timers and queued work meanwhile. */
#ifndef HOSTK_LINUX_DELAY_H
#define HOSTK_LINUX_DELAY_H
void udelay(unsigned long us);
void mdelay(unsigned long ms);
void msleep(unsigned int ms);
#endif
