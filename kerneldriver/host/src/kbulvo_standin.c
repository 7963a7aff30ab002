/*
 * Recording stand-in for the key-matrix scanner's entry points, so the
 * keyboard driver's matrix-board paths (main-board filter, brightness
 * ioctl, load failure) can be exercised before the scanner unit itself
 * runs on simulated AM335x blocks.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kest_kbulvo.h"
#include "hostk.h"

static char **calls;
static size_t ncalls;
static int init_result;

static void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void record(const char *fmt, ...)
{
	char buf[128];
	char **c;
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	c = realloc(calls, (ncalls + 1) * sizeof(*c));
	if (!c)
		abort();
	calls = c;
	calls[ncalls++] = strdup(buf);
}

size_t hostk_kbulvo_call_count(void)
{
	return ncalls;
}

const char *hostk_kbulvo_call(size_t i)
{
	return i < ncalls ? calls[i] : NULL;
}

void hostk_kbulvo_set_init_result(int result)
{
	size_t i;

	for (i = 0; i < ncalls; i++)
		free(calls[i]);
	free(calls);
	calls = NULL;
	ncalls = 0;
	init_result = result;
}

int kest_kbulvo_init(int small_case)
{
	record("kest_kbulvo_init(%d)", small_case);
	return init_result;
}

void kest_kbulvo_cleanup(void)
{
	record("kest_kbulvo_cleanup()");
}

void SetPowersafe(int on)
{
	record("SetPowersafe(%d)", on);
}

void LED_Setmode(int led, int p, int q)
{
	record("LED_Setmode(%d,%d,%d)", led, p, q);
}

void LED_Set_Brightness(int a, int b, int c, int d, int e)
{
	record("LED_Set_Brightness(%d,%d,%d,%d,%d)", a, b, c, d, e);
}
