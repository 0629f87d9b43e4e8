// Sampling throughput: whole 84x84x3 uint8 Box samples (an Atari-sized
// frame) per second, set against the raw generator's rate of 64-bit words,
// which is the floor one element draw (one draw_u64) builds on.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "spaces/chacha_rng.h"
#include "spaces/sample_spec.h"
#include "spaces/space_spec.h"

namespace {

using namespace tavrel::spaces;

constexpr std::int64_t kFrameElements = 84 * 84 * 3;

SpaceSpec frame_spec() {
  SpaceSpec spec;
  spec.shape = {84, 84, 3};
  spec.dtype = DType::Uint8;
  spec.kind = BoxKind{TypedUniformBounds{Bytes{std::byte{0}}, Bytes{std::byte{255}}}};
  return spec;
}

// One iteration = one frame; items = elements, to compare with BM_RawWords.
void BM_SampleUint8Frame(benchmark::State& state) {
  const SpaceSpec spec = frame_spec();
  SampleRng rng = seed_generator(1);
  for (auto _ : state) {
    auto value = sample_spec(spec, rng);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kFrameElements);
  state.SetBytesProcessed(state.iterations() * kFrameElements);
}
BENCHMARK(BM_SampleUint8Frame)->Unit(benchmark::kMicrosecond);

// The generator alone: one frame's worth of draw_u64 per iteration.
void BM_RawWordsPerFrame(benchmark::State& state) {
  SampleRng rng = seed_generator(1);
  for (auto _ : state) {
    std::uint64_t acc = 0;
    for (std::int64_t i = 0; i < kFrameElements; ++i) acc ^= rng.draw_u64();
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kFrameElements);
}
BENCHMARK(BM_RawWordsPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
