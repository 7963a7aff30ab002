/*
 * Host stand-in for trace events. TRACE_EVENT() gives a trace_<name>()
 * that fills the event's fields as the driver's TP_fast_assign says and
 * records the text its TP_printk gives, with the event's system and name
 * (hostk_trace_*), as if tracing were enabled for every event.
 */
#ifndef HOSTK_LINUX_TRACEPOINT_H
#define HOSTK_LINUX_TRACEPOINT_H
#include <linux/types.h>

void hostk_trace_record(const char *system, const char *name, const char *fmt, ...)
	__printf(3, 4);

#define HOSTK_TRACE_STR2(x) #x
#define HOSTK_TRACE_STR(x) HOSTK_TRACE_STR2(x)

#define TP_PROTO(...) __VA_ARGS__
#define TP_ARGS(...) __VA_ARGS__
#define TP_STRUCT__entry(...) __VA_ARGS__
#define __field(type, item) type item;
#define TP_fast_assign(...) __VA_ARGS__
#define TP_printk(fmt, ...) fmt, ##__VA_ARGS__

#define TRACE_EVENT(name, proto, args, tstruct, assign, print)			\
	static inline void trace_##name(proto)					\
	{									\
		struct { tstruct } __entry_buf, *__entry = &__entry_buf;	\
		assign								\
		hostk_trace_record(HOSTK_TRACE_STR(TRACE_SYSTEM), #name, print);	\
	}
#endif
