// Box value check per step: an 84x84x3 uint8 frame with bounds 0..255 and a
// float32[1024] vector with bounds -1..1, each through the plain exact check
// (every element a Scalar) and through the typed scan. Both pass every
// element, the common case on the serving path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "spaces/scalar_codec.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/value_check_box.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {
namespace {

struct Case {
  SpaceSpec spec;
  ValueTree value;
};

Case frame() {
  constexpr std::int64_t kH = 84, kW = 84, kC = 3;
  std::vector<std::byte> pixels(kH * kW * kC);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::byte(i * 31 % 256);
  const Bytes low = ints_to_bytes(std::vector<std::int64_t>{0}, DType::Uint8).value();
  const Bytes high = ints_to_bytes(std::vector<std::int64_t>{255}, DType::Uint8).value();
  return {SpaceSpec{{kH, kW, kC}, BoxKind{TypedUniformBounds{low, high}}, DType::Uint8},
          ValueTree::tensor(tensor_from_vec(std::move(pixels), {kH, kW, kC}, DType::Uint8).value())};
}

Case vector1024() {
  std::vector<Scalar> values;
  for (int i = 0; i < 1024; ++i) values.push_back(Scalar::from_float((i % 201 - 100) / 100.0));
  const Bytes bytes = scalars_to_bytes(values, DType::Float32).value();
  return {SpaceSpec{{1024}, BoxKind{UniformBounds{-1.0, 1.0}}, DType::Float32},
          ValueTree::tensor(tensor_from_bytes(bytes, {1024}, DType::Float32).value())};
}

template <Case (*make)(), bool kReference>
void BM_BoxCheck(benchmark::State& state) {
  const Case c = make();
  const BoxKind& box = std::get<BoxKind>(c.spec.kind);
  for (auto _ : state) {
    ValueCheck result = kReference ? check_box_value_reference(c.spec, box, c.value, "$")
                                   : check_box_value(c.spec, box, c.value, "$");
    if (!result.is_valid()) state.SkipWithError("value unexpectedly invalid");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numel(*c.value.as_tensor())));
}

BENCHMARK(BM_BoxCheck<frame, true>)->Name("BM_BoxCheck/uint8_84x84x3/reference");
BENCHMARK(BM_BoxCheck<frame, false>)->Name("BM_BoxCheck/uint8_84x84x3/fast");
BENCHMARK(BM_BoxCheck<vector1024, true>)->Name("BM_BoxCheck/float32_1024/reference");
BENCHMARK(BM_BoxCheck<vector1024, false>)->Name("BM_BoxCheck/float32_1024/fast");

}  // namespace
}  // namespace tavrel::spaces

BENCHMARK_MAIN();
