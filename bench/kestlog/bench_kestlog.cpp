// Cost of logging that does not happen: every call site pays this.
#include "kestlog.h"

#include <benchmark/benchmark.h>

namespace {

kestlog_level_mem_data_t g_data{};

void setup_private_table()
{
	static bool done = false;
	if (!done) {
		g_data.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
		kestlog_level_mem_init_private(&kestlog_level_mem, &g_data);
		done = true;
	}
}

// Without a logger (and before any private table): the check that a failed
// open is not retried on every call. Registered first, while the handle is
// still unset.
void BM_LevelIsActiveWithoutLogger(benchmark::State &state)
{
	kestlog_device_kestlog.path = "/nonexistent/kest/logger";
	for (auto _ : state)
		benchmark::DoNotOptimize(kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_DEBUG));
}
BENCHMARK(BM_LevelIsActiveWithoutLogger);

void BM_LevelIsActiveInactive(benchmark::State &state)
{
	setup_private_table();
	for (auto _ : state)
		benchmark::DoNotOptimize(kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_DEBUG));
}
BENCHMARK(BM_LevelIsActiveInactive);

void BM_GuardedLogInactive(benchmark::State &state)
{
	setup_private_table();
	int i = 0;
	for (auto _ : state) {
		KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, KESTLOG_LEVEL_DEBUG, 0, "kest_netd: route %d via %s", i, "10.0.0.1");
		benchmark::DoNotOptimize(++i);
	}
}
BENCHMARK(BM_GuardedLogInactive);

// For scale: what formatting the same line costs when it is active.
void BM_FormatOnly(benchmark::State &state)
{
	int i = 0;
	for (auto _ : state) {
		kestlog_message_buf_t buf;
		kestlog_message_init(&buf.message, LCE_SYSLOG_DAEMON, KESTLOG_LEVEL_DEBUG, 0);
		kestlog_message_printf(&buf.message, sizeof buf, "kest_netd: route %d via %s", i++, "10.0.0.1");
		benchmark::DoNotOptimize(buf.message.string_len);
	}
}
BENCHMARK(BM_FormatOnly);

}  // namespace

BENCHMARK_MAIN();
