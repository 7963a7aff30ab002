// Uncontended lock+unlock, one thread:
//   BM_pthread_mutex         the baseline: a bare normal pthread_mutex_t
//   BM_kest_mutex_diag_off   kest_mutex_t, normal and recursive, no diagnostics
//   BM_kest_mutex_diag_on    the same with LCE_MUTEX at debug (manager tracking)
// Goal: diag_off at most 1.5 times the baseline. The level table is a
// private one, as in a process whose logger page is
// mapped: the level check is then a few loads, which is what the phones see.
//
//   build/release/bench/mutex/bench_kest_mutex --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <cstring>

#include "kest_mutex.h"
#include "kestlog.h"

namespace {

kestlog_level_mem_data_t levels;

void use_levels(bool diagnostics)
{
	memset(&levels, 0, sizeof levels);
	levels.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	if (diagnostics)
		levels.map[LCE_MUTEX] = KESTLOG_LEVEL_DEBUG;
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
}

void BM_pthread_mutex(benchmark::State &state)
{
	pthread_mutex_t m;
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	pthread_mutexattr_settype(&a, PTHREAD_MUTEX_NORMAL);
	pthread_mutex_init(&m, &a);
	for (auto _ : state) {
		pthread_mutex_lock(&m);
		pthread_mutex_unlock(&m);
		benchmark::ClobberMemory();
	}
	pthread_mutex_destroy(&m);
	pthread_mutexattr_destroy(&a);
}
BENCHMARK(BM_pthread_mutex);

void run_kest(benchmark::State &state, bool diagnostics)
{
	use_levels(diagnostics);
	const bool recursive = state.range(0) != 0;
	kest_mutex_t m;
	pthread_mutexattr_t a;
	pthread_mutexattr_init(&a);
	pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
	kest_mutex_init(&m, &a, "bench", __LINE__);
	for (auto _ : state) {
		if (kest_mutex_lock(&m, "bench", __LINE__) != 0 || kest_mutex_unlock(&m, "bench", __LINE__) != 0) {
			state.SkipWithError("lock refused");
			break;
		}
		benchmark::ClobberMemory();
	}
	kest_mutex_destroy(&m);
	pthread_mutexattr_destroy(&a);
	state.SetLabel(recursive ? "recursive" : "normal");
}

void BM_kest_mutex_diag_off(benchmark::State &state) { run_kest(state, false); }
void BM_kest_mutex_diag_on(benchmark::State &state) { run_kest(state, true); }
BENCHMARK(BM_kest_mutex_diag_off)->Arg(0)->Arg(1);
BENCHMARK(BM_kest_mutex_diag_on)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
