// Decoding a SpaceValue that carries one large uint8 leaf (a batch of 64
// RGB frames of 224x224 by default): the in-house codec hands the leaf out as
// a view of the received buffer, so its time must not grow with the leaf
// size; libprotobuf's ParseFromString copies the bytes and is measured on the
// same input in the same run for comparison.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/shared_bytes.h"
#include "tavrel/spaces/v1/spaces.pb.h"
#include "wire/spaces_pb.h"

namespace {

using tavrel::base::SharedBytes;
namespace spaces_pb = tavrel::wire::spaces_pb;

constexpr std::int64_t kFrames = 64LL * 224 * 224 * 3;

SharedBytes encoded_value(std::size_t leaf_size) {
  spaces_pb::SpaceValue value;
  std::vector<std::byte> leaf(leaf_size);
  for (std::size_t i = 0; i < leaf_size; ++i) leaf[i] = static_cast<std::byte>(i * 31);
  value.leaves.push_back(SharedBytes::from_vector(std::move(leaf)));
  return SharedBytes::from_vector(tavrel::wire::proto::encode_to_vector(value));
}

void BM_DecodeSpaceValue(benchmark::State& state) {
  const SharedBytes bytes = encoded_value(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = tavrel::wire::proto::decode_message<spaces_pb::SpaceValue>(bytes);
    benchmark::DoNotOptimize(value);
    if (!value || value->leaves.front().size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetLabel("in-house, zero copy");
}

void BM_LibprotobufParseSpaceValue(benchmark::State& state) {
  const SharedBytes bytes = encoded_value(static_cast<std::size_t>(state.range(0)));
  const std::string input(bytes.chars());
  for (auto _ : state) {
    tavrel::spaces::v1::SpaceValue value;
    const bool ok = value.ParseFromString(input);
    benchmark::DoNotOptimize(value);
    if (!ok) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetLabel("libprotobuf ParseFromString");
}

// 1 KiB, 1 MiB and the full 64x224x224x3 batch: the in-house time stays flat.
BENCHMARK(BM_DecodeSpaceValue)->Arg(1 << 10)->Arg(1 << 20)->Arg(kFrames);
BENCHMARK(BM_LibprotobufParseSpaceValue)->Arg(1 << 10)->Arg(1 << 20)->Arg(kFrames);

}  // namespace

BENCHMARK_MAIN();
