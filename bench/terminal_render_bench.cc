// The terminal view's screen update: a kitty frame (shrink check, PNG,
// Base64, commands, text lines) against the PNG encode of the same frame,
// its floor; and a half-block frame against the triangle-filter resample
// it starts with. The screen is built as terminal_render builds it, minus
// the write to the terminal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "adapters/image_resample.h"
#include "spaces/tensor.h"
#include "viewer/encode_frame_image.h"
#include "viewer/terminal_screen.h"
#include "viewer/viewer_shared.h"

namespace {

using namespace tavrel::viewer;

constexpr TerminalSize kSize{200, 60};

RgbFrame pattern(std::uint32_t w, std::uint32_t h) {
  RgbFrame frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return frame;
}

ViewerShared& shared_state() {
  static ViewerShared* shared = [] {
    auto* s = new ViewerShared(false);
    s->set_sources({"front", "wrist"});
    HudRecord hud;
    hud.step = 120;
    hud.width = 240;
    hud.height = 180;
    s->set_hud(hud);
    return s;
  }();
  return *shared;
}

void BM_ScreenKitty(benchmark::State& state) {
  const RgbFrame frame = pattern(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    std::string screen = terminal_screen(GraphicsProtocol::Kitty, frame, shared_state(), kSize);
    benchmark::DoNotOptimize(screen);
  }
}

void BM_PngEncodeAlone(benchmark::State& state) {
  const RgbFrame frame = pattern(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto png = encode_frame_image(frame, /*as_png=*/true, 0);
    benchmark::DoNotOptimize(png);
  }
}

void BM_ScreenHalfBlocks(benchmark::State& state) {
  const RgbFrame frame = pattern(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    std::string screen = terminal_screen(GraphicsProtocol::None, frame, shared_state(), kSize);
    benchmark::DoNotOptimize(screen);
  }
}

void BM_HalfBlockResampleAlone(benchmark::State& state) {
  const auto w = static_cast<std::uint64_t>(state.range(0)), h = static_cast<std::uint64_t>(state.range(1));
  const RgbFrame frame = pattern(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // The cell fit of the half-block view for kSize: two pixel rows a cell.
  const std::uint64_t tall = 2 * std::uint64_t{kSize.rows - 2};
  std::uint64_t tw = std::min<std::uint64_t>(kSize.cols, w), th = tw * h / w;
  if (th > tall) {
    th = tall;
    tw = std::max<std::uint64_t>(w * tall / h, 1);
  }
  th = std::max<std::uint64_t>(th / 2 * 2, 2);
  const auto tensor = tavrel::spaces::tensor_from_bytes(std::as_bytes(std::span(frame.pixels)),
                                                        {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), 3},
                                                        tavrel::spaces::DType::Uint8)
                          .value();
  for (auto _ : state) {
    auto resized = tavrel::adapters::resize_bilinear_aa(tensor, th, tw);
    benchmark::DoNotOptimize(resized);
  }
}

BENCHMARK(BM_ScreenKitty)->Args({240, 180})->Args({640, 480});
BENCHMARK(BM_PngEncodeAlone)->Args({240, 180})->Args({640, 480});
BENCHMARK(BM_ScreenHalfBlocks)->Args({240, 180})->Args({640, 480});
BENCHMARK(BM_HalfBlockResampleAlone)->Args({240, 180})->Args({640, 480});

}  // namespace

BENCHMARK_MAIN();
