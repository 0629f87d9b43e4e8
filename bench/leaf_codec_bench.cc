// Leaf codec throughput: encoding and decoding a batch of camera lanes
// (84x84x3 uint8 frame plus a 7-float state per lane) measured in bytes per
// second, next to a plain memcpy of the same bytes.
//
// Each run is made twice: on the process-wide pool (the codec decides when
// to go parallel) and on a pool without workers (always the calling
// thread). The lane counts straddle the 64 KiB switch (3 lanes are 63,588
// bytes, 4 lanes 84,784), so the rows show whether going parallel right
// after the switch costs more than staying on the caller would have.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/parallel_pool.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/value_tree.h"
#include "wire/leaf_codec.h"

namespace tavrel::wire {
namespace {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;

constexpr std::int64_t kImageBytes = 84 * 84 * 3;
constexpr std::int64_t kStateBytes = 7 * 4;
constexpr std::int64_t kLaneBytes = kImageBytes + kStateBytes;

SpaceSpec lane_spec() {
  spaces::DictKind kind;
  kind.keys = {"image", "state"};
  kind.spaces = {
      SpaceSpec{{84, 84, 3}, spaces::BoxKind{spaces::UnboundedBounds{}}, DType::Uint8},
      SpaceSpec{{7}, spaces::BoxKind{spaces::UnboundedBounds{}}, DType::Float32},
  };
  return SpaceSpec{{}, std::move(kind), DType::Unspecified};
}

std::vector<ValueTree> lanes(std::int64_t n) {
  std::vector<ValueTree> out;
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<std::byte> image(kImageBytes);
    for (std::int64_t k = 0; k < kImageBytes; ++k) image[k] = std::byte(k * 31 + i);
    std::vector<std::byte> state(kStateBytes, std::byte(0));
    spaces::ValueDict d;
    d.emplace("image", ValueTree::tensor(
                           spaces::tensor_from_vec(std::move(image), {84, 84, 3}, DType::Uint8).value()));
    d.emplace("state", ValueTree::tensor(
                           spaces::tensor_from_vec(std::move(state), {7}, DType::Float32).value()));
    out.push_back(ValueTree::dict(std::move(d)));
  }
  return out;
}

base::ParallelPool& caller_only_pool() {
  static base::ParallelPool pool(0);
  return pool;
}

base::ParallelPool& pool_for(std::int64_t parallel) {
  return parallel != 0 ? base::ParallelPool::global() : caller_only_pool();
}

// Args: lanes, pool (1 = process-wide pool, 0 = calling thread only).
void BM_EncodeDecode(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  base::ParallelPool& pool = pool_for(state.range(1));
  const SpaceSpec spec = lane_spec();
  const std::vector<ValueTree> values = lanes(n);
  for (auto _ : state) {
    auto encoded = encode_space_value(values, spec, pool);
    auto decoded = decode_space_value(*encoded, spec, n, pool);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * n * kLaneBytes);
}

void BM_Encode(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  base::ParallelPool& pool = pool_for(state.range(1));
  const SpaceSpec spec = lane_spec();
  const std::vector<ValueTree> values = lanes(n);
  for (auto _ : state) {
    auto encoded = encode_space_value(values, spec, pool);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * n * kLaneBytes);
}

void BM_Decode(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  base::ParallelPool& pool = pool_for(state.range(1));
  const SpaceSpec spec = lane_spec();
  const auto encoded = encode_space_value(lanes(n), spec, pool).value();
  for (auto _ : state) {
    auto decoded = decode_space_value(encoded, spec, n, pool);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * n * kLaneBytes);
}

// The floor: copying the batch's bytes once, lane by lane, as encoding must.
void BM_Memcpy(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<std::vector<std::byte>> src(n, std::vector<std::byte>(kLaneBytes, std::byte(7)));
  std::vector<std::byte> dst(n * kLaneBytes);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < n; ++i) std::memcpy(dst.data() + i * kLaneBytes, src[i].data(), kLaneBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * kLaneBytes);
}

// One 84x84x3 uint8 image leaf over `n` lanes, encoded from lanes of two
// origins: separate tensors (a backend's own frames; copied into the slab)
// and lanes decoded from a received slab, sent on as they came (the route
// from an environment's reply to a model's request; shared, no copy).
// Arg: lanes; the origin is the second argument (0 separate, 1 received).
void BM_EncodeImageLanes(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const SpaceSpec spec{{84, 84, 3}, spaces::BoxKind{spaces::UnboundedBounds{}}, DType::Uint8};
  std::vector<ValueTree> values;
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<std::byte> image(kImageBytes, std::byte(i));
    values.push_back(
        ValueTree::tensor(spaces::tensor_from_vec(std::move(image), {84, 84, 3}, DType::Uint8).value()));
  }
  if (state.range(1) != 0) {
    const auto received = encode_space_value(values, spec, caller_only_pool()).value();
    values = decode_space_value(received, spec, static_cast<std::uint64_t>(n), caller_only_pool()).value();
  }
  for (auto _ : state) {
    auto encoded = encode_space_value(values, spec, caller_only_pool());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * n * kImageBytes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {2, 3, 4, 8, 64}) {
    b->Args({n, 0});
    b->Args({n, 1});
  }
}

BENCHMARK(BM_EncodeDecode)->Apply(Sizes)->ArgNames({"lanes", "pool"})->MinTime(0.05);
BENCHMARK(BM_Encode)->Apply(Sizes)->ArgNames({"lanes", "pool"})->MinTime(0.05);
BENCHMARK(BM_Decode)->Apply(Sizes)->ArgNames({"lanes", "pool"})->MinTime(0.05);
BENCHMARK(BM_EncodeImageLanes)
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->ArgNames({"lanes", "received"})
    ->MinTime(0.05);
BENCHMARK(BM_Memcpy)->Arg(3)->Arg(4)->Arg(64)->ArgName("lanes")->MinTime(0.05);

}  // namespace
}  // namespace tavrel::wire

BENCHMARK_MAIN();
