// Append throughput of kest_StringBuffer against std::string, and insertion
// of 100k owned elements into kest_Vector against
// std::vector<std::unique_ptr<T>> (both allocate one copy per element).
// Every iteration starts from an empty container, so growth is included.
//
//   build/release/bench/collection/bench_kest_collection
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kest_stringbuffer.h"
#include "kest_vector.h"

namespace {

// Both registered chunk sizes divide this exactly: 16 gives 4096 appends and 4096 gives 16. A size
// that does not divide it is rounded down, so 100 would give 655 appends and 65500 bytes. A chunk
// above the total would give no appends, and zero would divide by zero.
constexpr size_t kTextTotal = 64 * 1024;	// bytes appended per iteration

void BM_StringBuffer_Append(benchmark::State &state)
{
	const size_t chunk = static_cast<size_t>(state.range(0));
	const std::string piece(chunk, 'k');
	const size_t appends = kTextTotal / chunk;
	for (auto _ : state) {
		kest_StringBuffer sb;
		kest_initStringBuffer(&sb);
		for (size_t i = 0; i < appends; ++i)
			kest_appendToStringBuffer(&sb, piece.data(), static_cast<uint32_t>(chunk));
		// Makes the result count as used, so the compiler cannot drop the appends as dead work.
		benchmark::DoNotOptimize(sb.ptr);
		// Released inside the timed loop, as the std::string counterpart is by its destructor at
		// the end of each iteration, so both figures include the release.
		kest_freeStringBuffer(&sb);
	}
	// Computed from the appends really made rather than from kTextTotal, so the rate stays right
	// when chunk does not divide the total.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appends * chunk));
	state.counters["appends"] = static_cast<double>(appends);
}

void BM_StdString_Append(benchmark::State &state)
{
	const size_t chunk = static_cast<size_t>(state.range(0));
	const std::string piece(chunk, 'k');
	const size_t appends = kTextTotal / chunk;
	for (auto _ : state) {
		std::string s;
		for (size_t i = 0; i < appends; ++i)
			s.append(piece.data(), chunk);
		benchmark::DoNotOptimize(s.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appends * chunk));
	state.counters["appends"] = static_cast<double>(appends);
}

// The small chunk weighs the cost per call, the large one the cost of copying.
BENCHMARK(BM_StringBuffer_Append)->Arg(16)->Arg(4096);
BENCHMARK(BM_StdString_Append)->Arg(16)->Arg(4096);

// The same with the final size reserved up front: the append path alone,
// without the allocator's growth pattern.
void BM_StringBuffer_AppendReserved(benchmark::State &state)
{
	const size_t chunk = static_cast<size_t>(state.range(0));
	const std::string piece(chunk, 'k');
	const size_t appends = kTextTotal / chunk;
	for (auto _ : state) {
		kest_StringBuffer sb;
		kest_initStringBufferPreAlloc(&sb, kTextTotal + 1);
		for (size_t i = 0; i < appends; ++i)
			kest_appendToStringBuffer(&sb, piece.data(), static_cast<uint32_t>(chunk));
		benchmark::DoNotOptimize(sb.ptr);
		kest_freeStringBuffer(&sb);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appends * chunk));
}

void BM_StdString_AppendReserved(benchmark::State &state)
{
	const size_t chunk = static_cast<size_t>(state.range(0));
	const std::string piece(chunk, 'k');
	const size_t appends = kTextTotal / chunk;
	for (auto _ : state) {
		std::string s;
		// The count excludes the terminating null, so the whole text fits without a reallocation.
		s.reserve(kTextTotal);
		for (size_t i = 0; i < appends; ++i)
			s.append(piece.data(), chunk);
		benchmark::DoNotOptimize(s.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appends * chunk));
}

BENCHMARK(BM_StringBuffer_AppendReserved)->Arg(16)->Arg(4096);
BENCHMARK(BM_StdString_AppendReserved)->Arg(16)->Arg(4096);

struct Element {
	int id;
	char name[12];
};

void BM_KestVector_Add100k(benchmark::State &state)
{
	const int n = static_cast<int>(state.range(0));
	for (auto _ : state) {
		kest_Vector v;
		kest_createVector(&v);
		for (int i = 0; i < n; ++i) {
			Element e{i, "element"};
			// e ends with each pass of the loop, so the vector has to hold a copy of these bytes,
			// not the address.
			kest_addToVector(&v, &e, sizeof(e));
		}
		benchmark::DoNotOptimize(v.ptrArray);
		kest_destroyVector(&v);
	}
	state.SetItemsProcessed(state.iterations() * n);
}

// The pointer array is not reserved: when it grows, the unique_ptrs move but the elements stay
// where they were allocated.
void BM_StdVectorUniquePtr_Add100k(benchmark::State &state)
{
	const int n = static_cast<int>(state.range(0));
	for (auto _ : state) {
		std::vector<std::unique_ptr<Element>> v;
		for (int i = 0; i < n; ++i)
			v.push_back(std::make_unique<Element>(Element{i, "element"}));
		benchmark::DoNotOptimize(v.data());
	}
	state.SetItemsProcessed(state.iterations() * n);
}

// The unit changes only how times are printed, not the items per second.
BENCHMARK(BM_KestVector_Add100k)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdVectorUniquePtr_Add100k)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
