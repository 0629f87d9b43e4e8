// Resizing one camera frame (480x640x3) to a model's 224x224 in both modes,
// against a memcpy of the frame (the floor: the kernels read every source
// byte at least once) and against the plain per-pixel reference resize (no
// tables, no separable passes), plus the same-size case, which must cost no
// copy whatever the frame's size. Then the whole image application of one
// frame for a typical model input (crop to 224x224, float32 in [0, 1], CHW)
// against the same two baselines, and the pass-through case, which must
// cost no copy either.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "adapters/image_apply.h"
#include "adapters/image_resample.h"
#include "adapters/testing/image_resample_reference.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {
namespace {

constexpr std::int64_t kFrameH = 480, kFrameW = 640, kFrameC = 3;
constexpr std::uint32_t kTarget = 224;

testing::ReferenceImage frame_pixels(std::int64_t h, std::int64_t w) {
  testing::ReferenceImage img{static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w), kFrameC,
                              std::vector<std::uint8_t>(h * w * kFrameC)};
  for (std::size_t i = 0; i < img.bytes.size(); ++i) img.bytes[i] = static_cast<std::uint8_t>(i * 31 % 251);
  return img;
}

spaces::Tensor frame_tensor(const testing::ReferenceImage& img) {
  std::vector<std::byte> bytes(img.bytes.size());
  std::memcpy(bytes.data(), img.bytes.data(), bytes.size());
  return *spaces::tensor_from_vec(std::move(bytes),
                                  {static_cast<std::int64_t>(img.h), static_cast<std::int64_t>(img.w), kFrameC},
                                  spaces::DType::Uint8);
}

void BM_MemcpyFrame(benchmark::State& state) {
  const auto img = frame_pixels(kFrameH, kFrameW);
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<std::uint8_t[]>(img.bytes.size());
    std::memcpy(dst.get(), img.bytes.data(), img.bytes.size());
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameH * kFrameW * kFrameC);
}
BENCHMARK(BM_MemcpyFrame);

void BM_ResizeImage(benchmark::State& state, const char* mode) {
  const spaces::Tensor frame = frame_tensor(frame_pixels(kFrameH, kFrameW));
  for (auto _ : state) {
    auto out = resize_image(frame, kTarget, kTarget, mode);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kFrameH * kFrameW * kFrameC);
}
BENCHMARK_CAPTURE(BM_ResizeImage, bilinear, "bilinear");
BENCHMARK_CAPTURE(BM_ResizeImage, bilinear_aa, "bilinear_aa");

void BM_ReferenceResize(benchmark::State& state, bool aa) {
  const auto img = frame_pixels(kFrameH, kFrameW);
  for (auto _ : state) {
    auto out = aa ? testing::reference_resize_bilinear_aa(img, kTarget, kTarget)
                  : testing::reference_resize_bilinear(img, kTarget, kTarget);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * kFrameH * kFrameW * kFrameC);
}
BENCHMARK_CAPTURE(BM_ReferenceResize, bilinear, false);
BENCHMARK_CAPTURE(BM_ReferenceResize, bilinear_aa, true);

// Argument: the frame's height (width 4/3 of it). The same-size path hands
// the input back, so its cost must not grow with the frame.
void BM_ResizeImageSameSize(benchmark::State& state) {
  const auto h = state.range(0);
  const spaces::Tensor frame = frame_tensor(frame_pixels(h, h * 4 / 3));
  for (auto _ : state) {
    auto out = resize_image(frame, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h * 4 / 3),
                            "bilinear");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResizeImageSameSize)->Arg(48)->Arg(480);

ObservationMap camera_observation(const spaces::Tensor& frame) {
  ObservationMap obs;
  obs.emplace("cam", Value::tensor(frame));
  return obs;
}

void BM_ApplyImagePlan(benchmark::State& state, bool model_input) {
  const ObservationMap obs = camera_observation(frame_tensor(frame_pixels(kFrameH, kFrameW)));
  ImagePlan plan;
  plan.source_path = node_path_child(NodePath{}, "cam");
  if (model_input) {
    plan.resize = ImageSize{kTarget, kTarget};
    plan.fit = FitMode::Crop;
    plan.dtype = "float32";
    plan.normalize = PlanRange{0.0, 1.0};
    plan.layout = ImageLayout::Chw;
  }
  for (auto _ : state) {
    auto out = apply_image_plan(plan, obs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kFrameH * kFrameW * kFrameC);
}
BENCHMARK_CAPTURE(BM_ApplyImagePlan, crop_float32_chw, true);
BENCHMARK_CAPTURE(BM_ApplyImagePlan, pass_through, false);

}  // namespace
}  // namespace tavrel::adapters

BENCHMARK_MAIN();
