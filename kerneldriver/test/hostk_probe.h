/*
 * Gives C++ tests C linkage to probes that use the kernel API as a driver would. A test starts a
 * probe, lets simulated time or work run, then reads the trace, counter or return value it leaves
 * behind.
 */
#ifndef HOSTK_PROBE_H
#define HOSTK_PROBE_H
#ifdef __cplusplus
extern "C" {
#endif
const char *probe_order(void);
void probe_clear_order(void);
void probe_arm_timer(int i, unsigned long ticks_from_now, char tag);
void probe_rearm_timer(int i, unsigned long ticks_from_now, char tag);
int probe_del_timer(int i);
void probe_start_hrtimer(unsigned long long ns);
void probe_timer_queues_work(void);
void probe_sleep_with_irqs_off(void);
void probe_atomic_alloc_with_irqs_off(void);
void probe_msleep_in_timer(void);
void probe_free_pending_timer(void);
int probe_register_echo(void);
void probe_unregister_echo(void);
unsigned long probe_copy_in(void *dst, const void *src, unsigned long n);
int probe_gpio_follow_start(void);
void probe_gpio_follow_stop(void);
int probe_gpio_follow_irqs(void);
int probe_gpio_request_again(void);
#ifdef __cplusplus
}
#endif
#endif
