/*
 * hostk: control side of the host kernel simulation.
 *
 * The driver sources compile unchanged against our stand-in kernel headers
 * (kapi/linux/); this header is what tests, the emulators and the tools
 * use to play "the world": pass virtual time, create serio ports and feed
 * them bytes, write input events as user space would, call ioctls and read
 * proc files, choose the board, serve firmware files, and inspect what the
 * drivers did (input events, log lines, faults found by the checks).
 *
 * Everything runs on the calling thread. Time advances only through
 * hostk_advance_*(); due timers run in order of expiry (ties: arming
 * order), and queued work runs in FIFO order after each event.
 *
 * This header includes no kernel stand-in header, so C++ code can use it.
 */
#ifndef HOSTK_H
#define HOSTK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct serio;

/* ---- life cycle --------------------------------------------------------- */

/* Drops all simulation state: time 0, jiffies just before their wrap (as a
 * real kernel starts), no ports, no devices, log and fault lists empty,
 * failure injection off, board "none". Memory still allocated by drivers is
 * not freed (see hostk_kmalloc_live). */
void hostk_reset(void);

/* ---- time ---------------------------------------------------------------- */

uint64_t hostk_now_ns(void);
unsigned long hostk_jiffies(void);
/* Runs every timer, host event and work item due up to now + delta. */
void hostk_advance_ns(uint64_t delta_ns);
void hostk_advance_ms(uint64_t delta_ms);
/* Wall clock at the current virtual instant (it then runs with virtual time). */
void hostk_set_wallclock(int64_t sec, long usec);
/* Kernel tick rate for the next driver load (default 100; a divisor of
 * 1000). Only right after hostk_reset, before time passes. */
void hostk_set_hz(unsigned int hz);
/* CPUs the work queues run on (default 1). With more than one, items of
 * the system queue pending together run newest first, as SMP allows;
 * ordered queues stay FIFO. */
void hostk_set_cpus(int n);
/* Runs queued work until none is left. */
void hostk_run_work(void);

/* A host-side action at an absolute virtual time (emulators answering).
 * Actions at the same instant run in the order they were scheduled. */
typedef void (*hostk_action_fn)(void *ctx);
void hostk_at(uint64_t when_ns, hostk_action_fn fn, void *ctx);
/* Drops every pending host action whose ctx is ctx. */
void hostk_cancel_actions(void *ctx);

/* ---- faults found by the checks ------------------------------------------ */

/* A sleep or sleeping allocation in atomic context, serio_write from the
 * receive callback, freeing memory that holds a pending timer or queued
 * work, a log line formatted for an inactive level, ... */
size_t hostk_violation_count(void);
const char *hostk_violation(size_t i);
void hostk_clear_violations(void);

/* ---- memory -------------------------------------------------------------- */

size_t hostk_kmalloc_live(void);
/* The next `skip` allocations succeed, then `count` fail (count < 0: all). */
void hostk_fail_kmalloc(int skip, int count);

/* ---- board, firmware, user copies ----------------------------------------- */

void hostk_set_board(const char *compatible); /* NULL: no board matches */
void hostk_set_firmware_dir(const char *dir);  /* NULL: no files */
size_t hostk_firmware_live(void);
void hostk_fail_copy_from_user(int skip, int count);
void hostk_fail_copy_to_user(int skip, int count);

/* ---- serio --------------------------------------------------------------- */

/* Creates a port and binds it to a matching registered driver (connect is
 * called at once, in process context). Work the driver queues runs at the
 * next hostk_run_work/advance, so a peer set right after this sees it. */
struct serio *hostk_serio_add(uint8_t type, uint8_t proto, const char *phys, const char *name);
/* Disconnects the driver (if bound) and frees the port. Like the kernel's
 * device removal it takes the sysfs nodes of child devices with it: an
 * input device still registered below the port warns when it is
 * unregistered later (a violation). */
void hostk_serio_remove(struct serio *port);
int hostk_serio_is_bound(const struct serio *port);
/* Bytes the driver writes go to sink (called with the virtual time known
 * through hostk_now_ns). */
typedef void (*hostk_serio_sink)(void *ctx, uint8_t byte);
void hostk_serio_set_peer(struct serio *port, hostk_serio_sink sink, void *ctx);
/* Delivers bytes to the bound driver's interrupt callback now, one call
 * per byte in hard-irq context, then runs queued work. Bytes on a port
 * that is not open are lost, as on a real line. */
void hostk_serio_rx(struct serio *port, const uint8_t *bytes, size_t n);
void hostk_fail_serio_open(int skip, int count);
void hostk_fail_serio_register(int skip, int count);

/* ---- input devices -------------------------------------------------------- */

struct hostk_input_event {
	uint64_t time_ns;
	char device[64];
	unsigned int type;
	unsigned int code;
	int value;
	int passed;	/* the input core would hand it on to user space */
};
size_t hostk_input_event_count(void);
const struct hostk_input_event *hostk_input_event_get(size_t i);
void hostk_input_clear_events(void);
/* Registration runs the LED handler's check: a device with EV_LED but no
 * LED code logs "input: failed to attach handler leds ..." as the kernel
 * does. */
/* 1 when a device of that name is registered. */
int hostk_input_registered(const char *name);
/* Capability bit of a registered device by type: 0 evbit, EV_KEY keybit,
 * EV_MSC mscbit, EV_LED ledbit, EV_SW swbit, EV_SND sndbit. */
int hostk_input_has_bit(const char *name, unsigned int type, unsigned int code);
int hostk_input_id(const char *name, uint16_t *bustype, uint16_t *vendor, uint16_t *product,
		   uint16_t *version);
/* Key map lookup as EVIOCGKEYCODE would do; -1 outside the map. */
int hostk_input_keymap(const char *name, unsigned int scancode);
/* An event written by user space. Returns 0 and stores the handler's
 * result when the core handed it to the driver, 1 when the core dropped
 * it (type or code not supported), -19 (-ENODEV) without such a device. */
int hostk_input_write(const char *name, unsigned int type, unsigned int code, int value,
		      int *handler_result);
void hostk_fail_input_register(int skip, int count);

/* ---- device nodes and proc entries (the utility module's services) ------- */

/* ioctl on /dev/<group>/<name>; -2 (-ENOENT) when the node does not exist. */
long hostk_devnode_ioctl(const char *group, const char *name, unsigned int cmd, void *arg);
int hostk_devnode_exists(const char *group, const char *name);
/* Text of /proc/<group>/<name> read through its file operations in small
 * reads; malloc'd, NULL when the entry does not exist. */
char *hostk_proc_read(const char *group, const char *name);
void hostk_fail_make_devnode(int skip, int count);
void hostk_fail_make_procdev(int skip, int count);

/* ---- logger module -------------------------------------------------------- */

struct hostk_log_line {
	uint64_t time_ns;
	int category;	/* -1 for printk */
	int level;	/* kestlog level, or printk's 0-7 */
	char text[1024];
};
size_t hostk_log_count(void);
const struct hostk_log_line *hostk_log_get(size_t i);
/* Index of the first line from `from` on containing text, or -1. */
long hostk_log_find(const char *text, size_t from);
void hostk_log_clear(void);
/* Active level of a category (default: every level active). */
void hostk_log_set_level(int category, int level);
/* Also hand every line to sink as it is recorded (NULL: none). */
typedef void (*hostk_log_sink)(void *ctx, const struct hostk_log_line *line);
void hostk_log_set_sink(hostk_log_sink sink, void *ctx);

/* ---- GPIO lines ------------------------------------------------------------ */

/* Drives an input line from outside; an edge raises the line's interrupt
 * (hard-irq context) when one is requested, enabled and triggers on it. */
void hostk_gpio_drive(unsigned int gpio, int level);
/* Level on the line: the output level, or the driven input level. */
int hostk_gpio_level(unsigned int gpio);
int hostk_gpio_is_output(unsigned int gpio);
/* Label given to gpio_request, NULL while the line is free. */
const char *hostk_gpio_label(unsigned int gpio);
/* Output changes, oldest first: virtual time and the new level. */
size_t hostk_gpio_change_count(unsigned int gpio);
int hostk_gpio_change(unsigned int gpio, size_t i, uint64_t *time_ns, int *level);
/* Called on each output change (a peer emulator reacting to the line). */
typedef void (*hostk_gpio_watch_fn)(void *ctx, unsigned int gpio, int level);
void hostk_gpio_watch(unsigned int gpio, hostk_gpio_watch_fn fn, void *ctx);
/* Interrupts delivered per line. */
size_t hostk_gpio_irq_count(unsigned int gpio);
/* Edges that came while the line's previous interrupt was still waiting
 * for delivery (see latency below) and were merged into it, as a GPIO
 * block's one pending bit per line does. */
size_t hostk_gpio_irq_merged(unsigned int gpio);
/* Debounce time set with gpio_set_debounce, in microseconds (0: none).
 * Recorded, not applied: not every GPIO block of the boards debounces. */
unsigned int hostk_gpio_debounce_us(unsigned int gpio);

/* Failures of the next calls, as the other injectors: gpio_request
 * (-EBUSY), gpio_direction_input/_output (-EINVAL), request_irq (-ENOSPC). */
void hostk_fail_gpio_request(int skip, int count);
void hostk_fail_gpio_direction(int skip, int count);
void hostk_fail_request_irq(int skip, int count);

/* ---- interrupt and timer latency ------------------------------------------- */

/* How late handlers run after their event: a GPIO edge's interrupt handler
 * (HOSTK_LATENCY_IRQ), an hrtimer's callback after its expiry
 * (HOSTK_LATENCY_HRTIMER). The handler reads the time and the line levels
 * of when it runs. An hrtimer's expiry stays where it was set, so a late
 * callback that forwards the timer keeps the schedule. */
enum hostk_latency_kind { HOSTK_LATENCY_IRQ, HOSTK_LATENCY_HRTIMER, HOSTK_LATENCY_KINDS };
/* Every event of the kind: fixed_ns plus a uniform extra of 0..jitter_ns
 * from a generator seeded with seed (the same seed, the same delays). */
void hostk_set_latency(enum hostk_latency_kind kind, uint64_t fixed_ns, uint64_t jitter_ns,
		       uint32_t seed);
/* Extra latency for single events, added to the above: called once per
 * event with n, the event's number within its kind since the reset (for
 * hrtimers: the n-th time one was queued, by start or restart), line the
 * GPIO (interrupts only) and due_ns the virtual time it is due. */
typedef uint64_t (*hostk_latency_fn)(void *ctx, enum hostk_latency_kind kind, unsigned long n,
				     unsigned int line, uint64_t due_ns);
void hostk_set_latency_hook(hostk_latency_fn fn, void *ctx);

/* ---- trace events ----------------------------------------------------------- */

struct hostk_trace_event {
	uint64_t time_ns;
	char system[32];
	char name[64];
	char text[256];	/* the event's TP_printk output */
};
size_t hostk_trace_count(void);
const struct hostk_trace_event *hostk_trace_get(size_t i);
void hostk_trace_clear(void);

#ifdef __cplusplus
}
#endif
#endif
