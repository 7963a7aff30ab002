/*
 * Trace events: every trace_<event>() a driver calls is recorded with the
 * virtual time, the event's system and name and its formatted text, so a
 * test reads what `cat trace` would show.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/tracepoint.h>

#include "hostk_core.h"

static struct {
	struct hostk_trace_event *ev;
	size_t n, cap;
} TR;

void hostk_trace_record(const char *system, const char *name, const char *fmt, ...)
{
	struct hostk_trace_event *e;
	va_list ap;

	if (TR.n == TR.cap) {
		size_t cap = TR.cap ? 2 * TR.cap : 64;
		struct hostk_trace_event *n = realloc(TR.ev, cap * sizeof(*n));

		if (!n)
			abort();
		TR.ev = n;
		TR.cap = cap;
	}
	e = &TR.ev[TR.n++];
	memset(e, 0, sizeof(*e));
	e->time_ns = hostk_now_ns();
	snprintf(e->system, sizeof(e->system), "%s", system);
	snprintf(e->name, sizeof(e->name), "%s", name);
	va_start(ap, fmt);
	vsnprintf(e->text, sizeof(e->text), fmt, ap);
	va_end(ap);
}

size_t hostk_trace_count(void)
{
	return TR.n;
}

const struct hostk_trace_event *hostk_trace_get(size_t i)
{
	return i < TR.n ? &TR.ev[i] : NULL;
}

void hostk_trace_clear(void)
{
	TR.n = 0;
}

void hostk_trace_reset(void)
{
	free(TR.ev);
	memset(&TR, 0, sizeof(TR));
}
