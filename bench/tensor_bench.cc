// Tensor byte extraction: gathering a transposed image view against a plain
// memcpy of the same number of bytes, and the borrowed (no-copy) path of a
// contiguous tensor at two sizes, which should cost the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "spaces/tensor.h"
#include "spaces/tensor_gather.h"

namespace tavrel::spaces {
namespace {

constexpr std::int64_t kH = 480, kW = 640, kC = 3;

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(i * 31 % 251);
  return out;
}

// A [640, 480, 3] image viewed as [480, 640, 3]: height and width swapped.
Tensor transposed_image() {
  Tensor wh = tensor_from_vec(pattern(kH * kW * kC), {kW, kH, kC}, DType::Uint8).value();
  return tensor_new(wh.storage(), DType::Uint8, {kH, kW, kC},
                    std::vector<std::int64_t>{kC, kH * kC, 1}, 0)
      .value();
}

void BM_ContiguousBytesTransposedImage(benchmark::State& state) {
  const Tensor view = transposed_image();
  for (auto _ : state) {
    auto bytes = contiguous_bytes(view);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kH * kW * kC);
}
BENCHMARK(BM_ContiguousBytesTransposedImage);

void BM_MemcpyImageBytes(benchmark::State& state) {
  const std::vector<std::byte> src = pattern(kH * kW * kC);
  for (auto _ : state) {
    // Same allocation as the gather (no zero fill), so only the copy differs.
    auto dst = std::make_unique_for_overwrite<std::byte[]>(src.size());
    std::memcpy(dst.get(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kH * kW * kC);
}
BENCHMARK(BM_MemcpyImageBytes);

// Argument: the tensor's byte size. The borrowed path must not depend on it.
void BM_ContiguousBytesBorrowed(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const Tensor t = tensor_from_vec(pattern(n), {n}, DType::Uint8).value();
  for (auto _ : state) {
    auto bytes = contiguous_bytes(t);
    benchmark::DoNotOptimize(bytes.data());
    if (!bytes.is_borrowed()) state.SkipWithError("contiguous tensor was copied");
  }
}
BENCHMARK(BM_ContiguousBytesBorrowed)->Arg(1 << 10)->Arg(64 << 20);

}  // namespace
}  // namespace tavrel::spaces

BENCHMARK_MAIN();
