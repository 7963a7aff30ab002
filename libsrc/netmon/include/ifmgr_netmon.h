/*
 * ifmgr_netmon: the cache's update side. The monitor (netmon.h) calls its
 * update functions with decoded kernel messages; they change the cache and
 * report to the registrations of ifmgr_callbacks.h.
 *
 * Delayed callbacks (ifmgr_init(1)): additions and changes of links,
 * addresses and routes, and resolver changes, go through the timer service
 * below with a delay of 200 (the service's unit); each kind keeps at most one
 * pending delivery, a newer change replaces it, a burst collapses into one.
 * Removals are always delivered at once. A pending delivery holds a reference
 * on its interface record until it has run or was cancelled.
 *
 * Timer service contract (supplied by the program; the library links it
 * weakly and delivers at once when it is absent):
 *  - voip_timer_add_timer() calls func(arg) once after delay, on any thread
 *    (also at once, before returning); null when nothing was scheduled and
 *    func was not called either.
 *  - voip_timer_remove_timer() returns 0 only when it prevented the call;
 *    non-zero for a null handle or a timer that has fired or is firing (the
 *    handle of such a timer must still be accepted).
 */
#ifndef NETMON_IFMGR_NETMON_H
#define NETMON_IFMGR_NETMON_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct voip_timer_entry_s voip_timer_entry_t;

int voip_timer_init(void);
voip_timer_entry_t *voip_timer_add_timer(long delay, void (*func)(void *), void *arg);
int voip_timer_remove_timer(voip_timer_entry_t *del_entry);

/* Called by ifmgr_init(): empties the lists, hooks the update functions into
 * the monitor. */
void ifmgr_netmon_init(int delay_callbacks);

#ifdef __cplusplus
}
#endif

#endif /* NETMON_IFMGR_NETMON_H */
