// Per-episode adapter state on the model engine's hot path.
//
// assemble_stacked_input for one lane of a plan with one 224x224x3 float32
// image input stacked 4 deep and a 7-wide state input, against memcpy of
// the stacked bytes into a fresh buffer (the floor: stacking writes every
// byte of the new input once). Two rows: the camera through the whole image
// pipeline (uint8 camera to float32 [0, 1]), and the same frame handed in
// ready-made by a custom-input provider, which leaves only the window
// update and the stack.
//
// held_state_bytes over 1,000 episodes x 2 stacked inputs x stack 4 (8,000
// frames), against summing 8,000 integers from a vector, since the engine
// calls it after every predict.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "adapters/episode_state.h"
#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace {

constexpr std::int64_t kSide = 224, kChannels = 3, kStack = 4;
constexpr std::size_t kFrameBytes = kSide * kSide * kChannels * sizeof(float);

StatePlan state_input() {
  StatePlan state;
  state.input_path = testing::path({"state"});
  StatePiece piece;
  piece.source_path = testing::path({"joints"});
  state.pieces.push_back(piece);
  return state;
}

AdapterPlan camera_plan() {
  AdapterPlan plan;
  ImagePlan image;
  image.input_path = testing::path({"image"});
  image.source_path = testing::path({"cam"});
  image.dtype = "float32";
  image.normalize = PlanRange{0, 1};
  image.stack = kStack;
  plan.observations.push_back(image);
  plan.observations.push_back(state_input());
  plan.stacked_inputs.push_back(StackedInput{testing::path({"image"}), "image", kStack});
  return plan;
}

AdapterPlan provided_plan() {
  AdapterPlan plan;
  CustomPlan custom;
  custom.input_path = testing::path({"image"});
  custom.input_name = "image";
  custom.transform = "bench:frame";
  plan.observations.push_back(custom);
  plan.observations.push_back(state_input());
  plan.stacked_inputs.push_back(StackedInput{testing::path({"image"}), "image", kStack});
  return plan;
}

// Hands out one prebuilt float32 frame, shared: no per-step work.
class FrameProvider final : public CustomInputProvider {
 public:
  explicit FrameProvider(spaces::Tensor frame) : frame_(std::move(frame)) {}
  std::expected<std::optional<Value>, std::string> provide(std::string_view, std::string_view,
                                                           const ObservationMap&) const override {
    return std::optional<Value>(Value::tensor(frame_));
  }

 private:
  spaces::Tensor frame_;
};

ObservationMap lane_observation() {
  std::vector<std::uint8_t> pixels(kSide * kSide * kChannels);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 % 251);
  return testing::observation({{"cam", Value::tensor(testing::u8_tensor(pixels, {kSide, kSide, kChannels}))},
                               {"joints", testing::f32_value({1, 2, 3, 4, 5, 6, 7})}});
}

void BM_MemcpyStackedBytes(benchmark::State& state) {
  std::vector<std::byte> frame(kFrameBytes, std::byte{1});
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<std::byte[]>(kFrameBytes * kStack);
    for (std::int64_t i = 0; i < kStack; ++i) std::memcpy(dst.get() + i * kFrameBytes, frame.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes * kStack);
}
BENCHMARK(BM_MemcpyStackedBytes);

void run_assembly(benchmark::State& state, const AdapterPlan& plan, const CustomInputProvider& provider) {
  const ObservationMap obs = lane_observation();
  EpisodeStateMap map = new_episode_state_map();
  const UnchangedEncodingHooks hooks;
  for (auto _ : state) {
    auto input = assemble_stacked_input(plan, obs, "episode-0", map, provider, hooks);
    if (!input) state.SkipWithError(input.error().c_str());
    benchmark::DoNotOptimize(input);
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes * kStack);
}

void BM_AssembleStackedInput_Camera(benchmark::State& state) {
  run_assembly(state, camera_plan(), NoCustomInputProvider{});
}
BENCHMARK(BM_AssembleStackedInput_Camera);

void BM_AssembleStackedInput_ReadyFrame(benchmark::State& state) {
  std::vector<float> values(kSide * kSide * kChannels, 0.5f);
  run_assembly(state, provided_plan(), FrameProvider(testing::f32_tensor(values, {kSide, kSide, kChannels})));
}
BENCHMARK(BM_AssembleStackedInput_ReadyFrame);

constexpr int kEpisodes = 1000;

void BM_SumIntegers(benchmark::State& state) {
  std::vector<std::uint64_t> sizes(kEpisodes * 2 * kStack);
  std::iota(sizes.begin(), sizes.end(), 1);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::uint64_t s : sizes) total += s;
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SumIntegers);

void BM_HeldStateBytes(benchmark::State& state) {
  EpisodeStateMap map = new_episode_state_map();
  const spaces::Tensor frame = testing::f32_tensor({1, 2, 3, 4});
  for (int e = 0; e < kEpisodes; ++e) {
    for (const char* name : {"image", "wrist"}) map.push_frame("episode-" + std::to_string(e), name, kStack, frame);
  }
  for (auto _ : state) {
    std::uint64_t total = held_state_bytes(map);
    benchmark::DoNotOptimize(total);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HeldStateBytes);

}  // namespace
}  // namespace tavrel::adapters

BENCHMARK_MAIN();
