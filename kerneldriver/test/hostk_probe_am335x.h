#ifndef HOSTK_PROBE_AM335X_H
#define HOSTK_PROBE_AM335X_H
#ifdef __cplusplus
extern "C" {
#endif
/* An A-synchronised set on one channel chaining a one-shot set on another. */
int probe_edma_setup(void);
int probe_edma_trigger(void);
const unsigned char *probe_edma_dst(void);
int probe_edma_irqs(void);
void probe_edma_teardown(void);
/* Timer 4 overflowing 8000 times a second with its overflow interrupt on. */
int probe_timer_start(void);
void probe_timer_ack(void);
void probe_timer_stop(void);
#ifdef __cplusplus
}
#endif
#endif
