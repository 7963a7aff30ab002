/*
 * kestlog: the logging client every phone program links.
 *
 * A log line is a record (category, level, flags, text) handed to the logger
 * kernel module through /dev/kest/logger in one ioctl. The logger publishes
 * the configured level of every category in a shared page so a process can
 * decide, before formatting anything, whether a line would be kept.
 * Without the logger, lines go to /dev/tty, else /dev/console, else nowhere.
 *
 * Call sites never format unconditionally: ask kestlog_level_is_active()
 * first (KESTLOG_GUARDED below does both in one line).
 *
 * Nothing here allocates; messages are built in a 900-byte buffer on the
 * caller's stack. Every function is safe to call from any thread.
 */
#ifndef KESTLOG_H
#define KESTLOG_H

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kestlog_categories.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KESTLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KESTLOG_PRINTF(fmt, args)
#endif

typedef enum {
	KESTLOG_LEVEL_NONE = 0,		/* in the level table: "not set", LCE_OTHER applies */
	KESTLOG_LEVEL_ERROR = 1,
	KESTLOG_LEVEL_WARNING = 2,
	KESTLOG_LEVEL_INFO = 3,
	KESTLOG_LEVEL_DEBUG = 4,
	KESTLOG_LEVEL_EDEBUG = 5,
	KESTLOG_LEVEL_END = 6,
	/* Every int is a value of the type: out-of-range levels from callers
	 * are refused, not undefined. */
	KESTLOG_LEVEL_INT_MIN_ = -2147483647 - 1,
	KESTLOG_LEVEL_INT_MAX_ = 2147483647
} kestlog_level_t;

/* Identifier of the category list this library was built with. */
extern const uint32_t kestlog_category_layout_id;
/* Category texts, indexed by category (no LCE_ / KESTLOG_CATEGORY_ prefix). */
extern const char *const kestlog_category_string[KESTLOG_CATEGORY_EVENTS_END];

/* ---- shared level page ------------------------------------------------ */

#define KESTLOG_LEVEL_MEM_LAYOUT_ID 0x19068201U
#define KESTLOG_LEVEL_MEM_SIZE 2432

typedef struct kestlog_level_mem_data_s {
	uint32_t layout_id;
	uint32_t category_layout_id;
	int32_t map[KESTLOG_CATEGORY_END];	/* kestlog_level_t per plain category */
} kestlog_level_mem_data_t;

typedef struct kestlog_level_mem_s {
	bool valid;
	pthread_mutex_t mutex;			/* guards the lazy set-up only */
	kestlog_level_mem_data_t *ptr;
} kestlog_level_mem_t;

/* The process's handle of the logger's page; mapped on first use. */
extern kestlog_level_mem_t kestlog_level_mem;

/* ---- output devices --------------------------------------------------- */

typedef struct kestlog_device_s {
	int fd;				/* -1 until open */
	bool fd_valid;
	pthread_mutex_t mutex;		/* guards the lazy open only */
	const char *path;
	int flags;			/* open(2) flags */
} kestlog_device_t;

extern kestlog_device_t kestlog_device_kestlog;	/* /dev/kest/logger */
extern kestlog_device_t kestlog_device_tty;	/* /dev/tty */
extern kestlog_device_t kestlog_device_console;	/* /dev/console */

/* ---- message record --------------------------------------------------- */

#define KESTLOG_FLAG_TRUNCATED 0x01	/* text was cut to fit the buffer */
#define KESTLOG_FLAG_SPECIAL 0x02	/* compatibility messages, back traces */
#define KESTLOG_FLAG_SEQNO 0x08		/* seqno is valid and printed */

#define KESTLOG_MESSAGE_HEADER_SIZE 36
#define KESTLOG_MESSAGE_BUF_SIZE 900
#define KESTLOG_MESSAGE_TEXT_MAX (KESTLOG_MESSAGE_BUF_SIZE - KESTLOG_MESSAGE_HEADER_SIZE - 1)

/* Write request of the logger device: _IOW(0xA4, 0, 4-byte argument). */
#define KESTLOG_IOCTL_WRITE 0x4004A400U

/* Wire layout shared with the logger module (36-byte header, then text). */
typedef struct kestlog_message_s {
	struct {
		int32_t tv_sec;
		int32_t tv_nsec;
	} timestamp;			/* zero to the device; set on the fallback path */
	int32_t syslog_priority;	/* always -1 from this client */
	int32_t category;		/* kestlog_category_t */
	int32_t level;			/* kestlog_level_t */
	int32_t pid;			/* writer's thread id (fallback path only) */
	uint32_t seqno;
	uint8_t flags;			/* KESTLOG_FLAG_* and pass-through bits */
	uint32_t string_len;		/* without the terminating zero */
	char string[];
} kestlog_message_t;

typedef union kestlog_message_buf_u {
	kestlog_message_t message;
	char buf[KESTLOG_MESSAGE_BUF_SIZE];
} kestlog_message_buf_t;

/* ---- device access ---------------------------------------------------- */

/* Opens the device on first use and keeps it open for the process's life.
 * Without may_block a busy set-up or a failed open gives -1 at once; with
 * it, EINTR/EAGAIN are retried once a second. */
int kestlog_device_get_fd(kestlog_device_t *device, bool may_block);

/* ---- level table ------------------------------------------------------ */

/* Maps the logger's level page into kestlog_level_mem. Returns its map, or
 * NULL when there is no logger (or, without may_block, when another thread
 * is setting up). An incompatible page is reported once and used anyway. */
int32_t *kestlog_level_mem_init(bool may_block);

/* Makes mem a private table backed by caller-owned data (used when the
 * logger is absent). data must outlive every use of mem. */
static inline void kestlog_level_mem_init_private(kestlog_level_mem_t *mem,
						  kestlog_level_mem_data_t *data)
{
	mem->ptr = data;
	mem->valid = true;
}

/* Never waits. Without a table only NONE and ERROR are active. */
bool kestlog_level_is_active(kestlog_level_mem_t *mem, kestlog_category_t category,
			     kestlog_level_t requested_level);
/* The level map behind the global handle once it is set up, else NULL (then
 * ask kestlog_level_is_active(), which sets it up). For paths where a call
 * costs as much as the work itself (every lock and unlock). Entries are
 * kestlog_level_t per plain category, KESTLOG_LEVEL_NONE meaning "as
 * LCE_OTHER"; the logger changes them at any time, so read each entry once,
 * with a relaxed atomic load. */
static inline const int32_t *kestlog_level_map_if_set_up(void)
{
	if (!__atomic_load_n(&kestlog_level_mem.valid, __ATOMIC_ACQUIRE))
		return NULL;
	return kestlog_level_mem.ptr != NULL ? kestlog_level_mem.ptr->map : NULL;
}

void kestlog_level_set(kestlog_level_mem_t *mem, kestlog_category_t category,
		       kestlog_level_t level);
void kestlog_level_set_all(kestlog_level_mem_t *mem, kestlog_level_t level);
kestlog_level_t kestlog_level_get_raw(kestlog_level_mem_t *mem, kestlog_category_t category);
kestlog_level_t kestlog_level_get(kestlog_level_mem_t *mem, kestlog_category_t category);
void kestlog_level_copy(kestlog_level_mem_t *mem_dst, kestlog_level_mem_t *mem_src);

const char *kestlog_level_to_string(kestlog_level_t level);
const char *kestlog_category_to_string(kestlog_category_t category);

/* ---- messages --------------------------------------------------------- */

/* Formats one line (at most KESTLOG_MESSAGE_TEXT_MAX characters) and sends it. */
void kestlog_message(kestlog_category_t category, kestlog_level_t level, uint8_t flags,
		     const char *format, ...) KESTLOG_PRINTF(4, 5);

/* Sends string (string_len bytes, need not be terminated) as one message per
 * delimiter-separated piece, each starting with the formatted prefix. An
 * empty remainder after the last delimiter sends nothing. */
void kestlog_message_split_by_delim(kestlog_category_t category, kestlog_level_t level,
				    uint8_t flags, const char *string, size_t string_len,
				    char delimiter, const char *prefix_format, ...)
	KESTLOG_PRINTF(7, 8);

/* Building blocks. message_size_max is the size of the buffer holding the
 * record, header included. */
void kestlog_message_init(kestlog_message_t *message, kestlog_category_t category,
			  kestlog_level_t level, uint8_t flags);
void kestlog_message_vprintf(kestlog_message_t *message, size_t message_size_max,
			     const char *format, va_list args) KESTLOG_PRINTF(3, 0);
void kestlog_message_printf(kestlog_message_t *message, size_t message_size_max,
			    const char *format, ...) KESTLOG_PRINTF(3, 4);
/* Hands the record to the logger, or writes it to the terminal/console. */
void kestlog_message_commit(kestlog_message_buf_t *buf);
/* Writes the record as prefixed text lines (one gathered write per line).
 * Returns 0, or -1 when a write failed. */
int kestlog_message_write_to_fd(int fd, const kestlog_message_t *message, bool remote,
				int slot_nr);

/* One-line guarded call: asks the level first, formats only if active. */
#define KESTLOG_GUARDED(category, level, flags, ...)                                  \
	do {                                                                          \
		if (kestlog_level_is_active(&kestlog_level_mem, (category), (level)))  \
			kestlog_message((category), (level), (flags), __VA_ARGS__);    \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif /* KESTLOG_H */
