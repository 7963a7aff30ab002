/*
 * Interrupt and timer latency: how late a handler runs after its event was
 * due. A real kernel on a busy single core is late by a few to a few
 * hundred microseconds (another handler running, interrupts disabled), and
 * drivers with microsecond timing must be tested against exactly that.
 *
 * Per kind: a fixed delay plus a uniform random extra from a seeded
 * generator (deterministic for a given seed), plus whatever a test hook
 * adds for one chosen event.
 */
#include <string.h>

#include "hostk_core.h"

static struct {
	struct {
		uint64_t fixed_ns;
		uint64_t jitter_ns;
		uint32_t rng;
		unsigned long count;
	} kind[HOSTK_LATENCY_KINDS];
	hostk_latency_fn hook;
	void *hook_ctx;
} L;

/* xorshift32: small, deterministic, good enough to spread delays. */
static uint32_t next_random(uint32_t *s)
{
	uint32_t x = *s ? *s : 0x9e3779b9u;

	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*s = x;
	return x;
}

void hostk_set_latency(enum hostk_latency_kind kind, uint64_t fixed_ns, uint64_t jitter_ns,
		       uint32_t seed)
{
	if ((unsigned int)kind >= HOSTK_LATENCY_KINDS)
		return;
	L.kind[kind].fixed_ns = fixed_ns;
	L.kind[kind].jitter_ns = jitter_ns;
	L.kind[kind].rng = seed;
}

void hostk_set_latency_hook(hostk_latency_fn fn, void *ctx)
{
	L.hook = fn;
	L.hook_ctx = ctx;
}

uint64_t hostk_latency_draw(enum hostk_latency_kind kind, unsigned int line, uint64_t due_ns)
{
	uint64_t d;
	unsigned long n;

	if ((unsigned int)kind >= HOSTK_LATENCY_KINDS)
		return 0;
	n = L.kind[kind].count++;
	d = L.kind[kind].fixed_ns;
	if (L.kind[kind].jitter_ns)
		d += (uint64_t)next_random(&L.kind[kind].rng) % (L.kind[kind].jitter_ns + 1);
	if (L.hook)
		d += L.hook(L.hook_ctx, kind, n, line, due_ns);
	return d;
}

void hostk_latency_reset(void)
{
	memset(&L, 0, sizeof(L));
}
