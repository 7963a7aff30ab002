/*
 * netd_main: the entry of kest_netd (daemon, or the DHCP client's hook when
 * the environment has "interface"), its poll loop and the cache callbacks.
 *
 * All reconfiguration runs only when poll times out: 100 ms of quiet after
 * start-up, 10 ms after a route or settings change, otherwise no timeout;
 * before the clock passes 2000-01-01 the loop wakes every second. A burst of
 * events therefore collapses into one reconfiguration. While any netlink
 * request is unanswered, interface and gateway work is deferred.
 * Everything runs on the main thread.
 */
#ifndef KEST_NETD_MAIN_H
#define KEST_NETD_MAIN_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One extra descriptor to poll; the table ends with a null handler. The
 * daemon's own table is a weak default holding only the end entry. */
typedef struct fd_handler {
	const char *name;
	int fd;			/* below 0: skipped */
	void (*handler)(int fd);
} fd_handler;
extern fd_handler handlers[];

#define FIRST_VALID_TIME 946684800	/* 2000-01-01 00:00:00 UTC */

extern int netlink_fd;
extern int config_changed;	/* set by notify_file_changed (eth.conf) */
extern int time_valid;		/* 1 once the clock passed FIRST_VALID_TIME */

/* Cache callback targets (called by interface.cpp's if_cb/route_cb). */
void if_change(const char *name, int if_index, int vlan_id, int newLinkState);
void addr_change(const char *name);
void route_change(void);

/* The loop's decisions, as pure functions of its flags and the clock, so the
 * clock phases can be tested without setting a clock. */
struct netd_loop_flags {
	int time_valid;
	int initial_dump;
	int route_changed;
	int config_changed;
};
/* Poll timeout in ms (-1: none) for the flags at time now. */
int netd_poll_timeout(const struct netd_loop_flags *f, time_t now);
/* What a quiet period (poll timeout) does first. */
enum netd_quiet_action {
	NETD_QUIET_NOTHING = 0,
	NETD_QUIET_INITIAL_SETUP,	/* initial_dump -> 1, do_interface_setup */
	NETD_QUIET_GATEWAYS,		/* route_changed -> 0, setup_gateway_config */
	NETD_QUIET_RELOAD,		/* config_changed -> 0, reload + setup */
};
enum netd_quiet_action netd_quiet_action(const struct netd_loop_flags *f);
/* Non-zero when this quiet period makes the clock valid. */
int netd_clock_becomes_valid(const struct netd_loop_flags *f, time_t now);

/* One pass of the loop's timeout handling, exposed for tests: applies the
 * quiet action and the clock check to the daemon's real flags. */
void netd_on_quiet_period(time_t now);
/* The daemon's loop flags, for tests. */
void netd_get_loop_flags(struct netd_loop_flags *f);
void netd_set_loop_flags(const struct netd_loop_flags *f);

#ifdef __cplusplus
}
#endif

#endif /* KEST_NETD_MAIN_H */
