/*
 * The key-matrix scanner of the AM335x boards, a unit of kest_kbdrv. A
 * dual-mode timer paces 8000 DMA chains per second; each acknowledges the
 * timer, samples the matrix rows and shifts one word of the pattern buffer
 * (LED PWM, blink patterns and the column strobes) out through McSPI0. The
 * processor only takes a completion interrupt every 62.5 ms and debounces
 * the samples in a work item.
 *
 * The keyboard driver calls init/cleanup at load and unload, SetPowersafe
 * and LED_Setmode from its main-board message filter, LED_Set_Brightness
 * from its ioctl. On kernels without the boards' DMA and timer interfaces
 * (kest_compat.h) init fails with -ENODEV.
 */
#ifndef KEST_KBULVO_H
#define KEST_KBULVO_H

#include <linux/types.h>
#include <linux/workqueue.h>

#define KBULVO_NLEDPOS 19
#define KBULVO_KEYBUF_ENTRIES 80
#define KBULVO_ENTRY_WORDS 8

int kest_kbulvo_init(int small_case);
void kest_kbulvo_cleanup(void);
void SetPowersafe(int on);
void LED_Setmode(int led, int p, int q);
void LED_Set_Brightness(int a, int b, int c, int d, int e);
void LED_Setpattern(int pos, u16 mode);
void Signal_Key(int make, int row, int column);
void tvrulvo_trigger_key_input_event(int number, int make);
void kest_kbulvo_dma_callback(unsigned int channel, u16 ch_status, void *data);
void kest_kbulvo_scan(struct work_struct *work);

/* State (the scanner's own; visible for the host tests). */
extern u16 led_modi[KBULVO_NLEDPOS];
extern u8 led_intensities[6];
extern int in_powersafe;
extern int have_small_case;
extern u32 keybuffer[KBULVO_KEYBUF_ENTRIES][KBULVO_ENTRY_WORDS];
extern int keybuf_windex;
extern int keybuf_rindex;
extern u8 PressCounts[64];
extern const u8 Keycodetab[64];

#endif
