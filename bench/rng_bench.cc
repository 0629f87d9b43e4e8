// Throughput of the sampling generator: raw 64-bit words, uniform integers
// and unit doubles per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "spaces/chacha_rng.h"
#include "spaces/random_variates.h"
#include "spaces/uniform_double.h"
#include "spaces/uniform_int.h"

namespace {

using namespace tavrel::spaces;

// The generator is built before the loop, so seeding stays out of the timing and each iteration
// draws from where the previous one stopped. DoNotOptimize keeps the otherwise unused result, and
// with it the draw, from being dropped.
void BM_DrawU64(benchmark::State& state) {
  SampleRng rng = seed_generator(1);
  for (auto _ : state) benchmark::DoNotOptimize(rng.draw_u64());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawU64);

void BM_UniformInt(benchmark::State& state) {
  SampleRng rng = seed_generator(2);
  // The value comes from the Arg registrations below, so this function runs once with 9 and once
  // with one less than the largest int64.
  const std::int64_t hi = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(uniform_int(rng, 0, hi));
  state.SetItemsProcessed(state.iterations());
}
// A small range, and one so wide that most draws take the second word.
BENCHMARK(BM_UniformInt)->Arg(9)->Arg(INT64_C(0x7ffffffffffffffe));

// The bound 67 is not a power of two, so masking bits off a word would not be enough to stay below
// it.
void BM_UniformIndex32(benchmark::State& state) {
  SampleRng rng = seed_generator(3);
  for (auto _ : state) benchmark::DoNotOptimize(uniform_index(rng, 67));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniformIndex32);

void BM_UnitDouble52(benchmark::State& state) {
  SampleRng rng = seed_generator(4);
  for (auto _ : state) benchmark::DoNotOptimize(unit_double_52(rng));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitDouble52);

void BM_UnitDouble53(benchmark::State& state) {
  SampleRng rng = seed_generator(5);
  for (auto _ : state) benchmark::DoNotOptimize(unit_double_53(rng));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnitDouble53);

void BM_StandardNormal(benchmark::State& state) {
  SampleRng rng = seed_generator(6);
  for (auto _ : state) benchmark::DoNotOptimize(standard_normal(rng));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StandardNormal);

}  // namespace

// Expands to main, so this file must be linked as its own executable.
BENCHMARK_MAIN();
