/*
 * The logger module and printk: every line is recorded with its virtual
 * time, category and level for the tests (HOSTK_LOG=1 also prints them),
 * and the checks the logger's contract asks for are made.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>

#include "kestlog_kernel.h"

#include "hostk_core.h"

/* Collects log lines from kestlog_message() and printk() in one growing array. Both format into a
   local buffer and hand the text to log_record(), which stamps the time, stores the line and
   passes it to the sink if one is set. Tests search the array by index or text. The level table is
   separate from this state, and the reset sets all its categories to KESTLOG_LEVEL_EDEBUG. */
static struct {
	struct hostk_log_line *log;
	size_t nlog, cap_log;
	hostk_log_sink log_sink;
	void *log_sink_ctx;
} LG;

/* The drivers see this type only by name; here it is a plain table. */
struct kestlog_level_mem {
	s8 level[KESTLOG_K_CATEGORY_END];
};

struct kestlog_level_mem kestlog_level_mem;

static void log_record(int category, int level, const char *text)
{
	struct hostk_log_line *l;

	/* Growing may move the array, so line pointers given to the sink or returned by
	   hostk_log_get() must not be kept across another log line. */
	if (LG.nlog == LG.cap_log) {
		size_t cap = LG.cap_log ? 2 * LG.cap_log : 256;
		struct hostk_log_line *n = realloc(LG.log, cap * sizeof(*n));

		if (!n)
			abort();
		LG.log = n;
		LG.cap_log = cap;
	}
	l = &LG.log[LG.nlog++];
	l->time_ns = hostk_now_ns();
	l->category = category;
	l->level = level;
	snprintf(l->text, sizeof(l->text), "%s", text);
	if (getenv("HOSTK_LOG"))
		fprintf(stderr, "[%10.6f] %d/%d %s\n", hostk_now_ns() / 1e9, category, level, l->text);
	/* Called last, so the sink sees a complete record. */
	if (LG.log_sink)
		LG.log_sink(LG.log_sink_ctx, l);
}

bool kestlog_level_is_active(struct kestlog_level_mem *mem, int category, int level)
{
	if (category < 0 || category >= KESTLOG_K_CATEGORY_END || level < KESTLOG_LEVEL_ERROR)
		return false;
	/* Smaller numbers are more severe: a line is active when its level is at or below the
	   category's threshold. */
	return level <= mem->level[category];
}

void kestlog_message(int category, int level, u8 flags, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;

	/* Callers are expected to test the level before formatting. An inactive line is reported but
	   still recorded. */
	if (!kestlog_level_is_active(&kestlog_level_mem, category, level))
		hostk_report_violation("log line of category %d level %d formatted while inactive",
				       category, level);
	if (flags != 0)
		hostk_report_violation("kestlog_message with flags %u", flags);
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* Checked after formatting, so a newline brought in by an argument is caught as well. */
	if (strchr(buf, '\n'))
		hostk_report_violation("kestlog line with a newline: %s", buf);
	log_record(category, level, buf);
}

int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	/* Used for a message without a level prefix. */
	int level = 4;
	size_t n;

	/* The prefix is the KERN_SOH character and a digit: with digit 3 the level is 3 and both
	   characters are skipped. An empty format fails the first test, so fmt[1] is not read. */
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* The length is taken before the newline is cut: "ab\n" is stored as "ab" and returns 3. */
	n = strlen(buf);
	if (n && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	/* Category -1 lies outside the logger's range and so marks printk lines. */
	log_record(-1, level, buf);
	return (int)n;
}

size_t hostk_log_count(void)
{
	return LG.nlog;
}

const struct hostk_log_line *hostk_log_get(size_t i)
{
	return i < LG.nlog ? &LG.log[i] : NULL;
}

/* Returns the index of the first match at or after from, or -1. Passing the last result plus one
   finds the next match. */
long hostk_log_find(const char *text, size_t from)
{
	size_t i;

	for (i = from; i < LG.nlog; i++)
		if (strstr(LG.log[i].text, text))
			return (long)i;
	return -1;
}

void hostk_log_clear(void)
{
	LG.nlog = 0;
}

void hostk_log_set_level(int category, int level)
{
	if (category >= 0 && category < KESTLOG_K_CATEGORY_END)
		kestlog_level_mem.level[category] = (s8)level;
}

void hostk_log_set_sink(hostk_log_sink sink, void *ctx)
{
	LG.log_sink = sink;
	LG.log_sink_ctx = ctx;
}

void hostk_kestlog_reset(void)
{
	int i;

	free(LG.log);
	/* Also removes the sink, which must be set again after a reset. */
	memset(&LG, 0, sizeof(LG));
	for (i = 0; i < KESTLOG_K_CATEGORY_END; i++)
		kestlog_level_mem.level[i] = KESTLOG_LEVEL_EDEBUG;
}
