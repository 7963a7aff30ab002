/*
 * The updater's guarded log call (category LCE_UPDATER).
 */
#ifndef IMGUPDATER_UPD_LOG_H
#define IMGUPDATER_UPD_LOG_H

#include <cerrno>

#include "kestlog.h"

// Logging must not change errno: several messages are followed by one that
// reports the same failure's errno.
#define UPD_LOG(level, ...)                                                        \
	do {                                                                       \
		int upd_log_errno_ = errno;                                        \
		KESTLOG_GUARDED(LCE_UPDATER, KESTLOG_LEVEL_##level, 0, __VA_ARGS__); \
		errno = upd_log_errno_;                                            \
	} while (0)

#endif
