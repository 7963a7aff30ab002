/*
 * Entry points of the key-matrix scanner (AM335x boards), used by the
 * keyboard driver for the processor-driven main keyboard. Builds without
 * the scanner (KEST_HAVE_KBULVO unset, e.g. for x86) get inline versions
 * under which a matrix board simply fails to load.
 */
#ifndef KEST_KBULVO_H
#define KEST_KBULVO_H

#include <linux/errno.h>

#ifdef KEST_HAVE_KBULVO
int kest_kbulvo_init(int small_case);
void kest_kbulvo_cleanup(void);
void SetPowersafe(int on);
void LED_Setmode(int led, int p, int q);
void LED_Set_Brightness(int a, int b, int c, int d, int e);
#else
static inline int kest_kbulvo_init(int small_case)
{
	return -ENODEV;
}
static inline void kest_kbulvo_cleanup(void) {}
static inline void SetPowersafe(int on) {}
static inline void LED_Setmode(int led, int p, int q) {}
static inline void LED_Set_Brightness(int a, int b, int c, int d, int e) {}
#endif

#endif
