/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Trace events of the headset driver's transmitter: a frame cancelled for
 * a pulse of the wrong length or one that started off schedule, with the
 * measured error and the tolerance it broke (microseconds).
 */
#undef TRACE_SYSTEM
#define TRACE_SYSTEM kest

#if !defined(KESTTVR_DHSG_TRACE_H) || defined(TRACE_HEADER_MULTI_READ)
#define KESTTVR_DHSG_TRACE_H

#include <linux/tracepoint.h>

TRACE_EVENT(kest_dhsg_bitlength_error,
	TP_PROTO(int delta_t, int delta_t_allowed),
	TP_ARGS(delta_t, delta_t_allowed),
	TP_STRUCT__entry(
		__field(int, delta_t)
		__field(int, delta_t_allowed)
	),
	TP_fast_assign(
		__entry->delta_t = delta_t;
		__entry->delta_t_allowed = delta_t_allowed;
	),
	TP_printk("delta_t=%d delta_t_allowed=%d", __entry->delta_t, __entry->delta_t_allowed)
);

TRACE_EVENT(kest_dhsg_tx_sequence_error,
	TP_PROTO(int delta_t, int delta_t_allowed),
	TP_ARGS(delta_t, delta_t_allowed),
	TP_STRUCT__entry(
		__field(int, delta_t)
		__field(int, delta_t_allowed)
	),
	TP_fast_assign(
		__entry->delta_t = delta_t;
		__entry->delta_t_allowed = delta_t_allowed;
	),
	TP_printk("delta_t=%d delta_t_allowed=%d", __entry->delta_t, __entry->delta_t_allowed)
);

#endif

/* The event definitions are generated from this file by define_trace.h,
 * found through the module's source directory (Kbuild adds it). */
#undef TRACE_INCLUDE_PATH
#define TRACE_INCLUDE_PATH .
#undef TRACE_INCLUDE_FILE
#define TRACE_INCLUDE_FILE kesttvr_dhsg_trace
#include <trace/define_trace.h>
