// The viewer's frame path: frame_to_rgb against memcpy of the same bytes;
// the drawn path of viewer_feed_frame with the page's backend (convert and
// JPEG at quality 75) against the JPEG encode alone; and the throttled drop
// against one steady_clock::now().
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "viewer/encode_frame_image.h"
#include "viewer/frame_to_rgb.h"
#include "viewer/viewer.h"

namespace {

using namespace tavrel::viewer;

// The cast keeps the low 8 bits: byte 40 is 280 ^ 1 = 281, stored as 25. The shifted term changes
// every 32 bytes, so the data doesn't simply repeat with the 256-byte period of i * 7, and every
// run encodes the same pixels.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  return out;
}

// The arguments are channels, width and height, in that order. Throughput counts the input bytes,
// not the RGB output, so the figure compares directly with BM_MemcpySameBytes for 1 and 4 channels
// too.
void BM_FrameToRgb(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto w = static_cast<std::uint32_t>(state.range(1)), h = static_cast<std::uint32_t>(state.range(2));
  const std::vector<std::uint8_t> bytes = pattern(std::size_t{w} * h * channels);
  for (auto _ : state) {
    auto frame = frame_to_rgb(bytes, w, h, channels);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  const std::size_t n = static_cast<std::size_t>(state.range(1)) * static_cast<std::size_t>(state.range(2)) * channels;
  const std::vector<std::uint8_t> bytes = pattern(n);
  for (auto _ : state) {
    // A fresh buffer, as frame_to_rgb makes one per frame.
    std::vector<std::uint8_t> out(n);
    // The timed work here is the allocation, the vector's zero fill and this copy.
    std::memcpy(out.data(), bytes.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Both benchmarks take their arguments from here, which gives six matching pairs of rows. A size
// added for only one of them would have nothing to compare with.
void sizes(benchmark::internal::Benchmark* b) {
  for (int channels : {1, 3, 4}) {
    b->Args({channels, 240, 180});
    b->Args({channels, 640, 480});
  }
}
BENCHMARK(BM_FrameToRgb)->Apply(sizes);
BENCHMARK(BM_MemcpySameBytes)->Apply(sizes);

void BM_FeedFrameDrawnWithPage(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::uint8_t> bytes = pattern(std::size_t{w} * h * 3);
  // Time moves only when the loop advances it, so the throttle doesn't depend on how fast the
  // machine runs. The clock is declared before the viewer and so outlives it.
  tavrel::base::ManualClock clock;
  auto viewer = viewer_open({ViewerBackend::http(0)}, 30, /*use_png=*/false, 75, clock).value();
  for (auto _ : state) {
    clock.advance_monotonic(std::chrono::seconds(1));  // every frame passes the throttle
    viewer_feed_frame(*viewer, bytes, w, h, 3);
  }
  viewer_close(std::move(viewer));
}

// The frame is built once, outside the loop, with the same pixels, format and quality as the drawn
// path. The gap between the two results is what feeding a frame costs beyond its encode.
void BM_JpegEncodeAlone(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const RgbFrame frame{w, h, pattern(std::size_t{w} * h * 3)};
  for (auto _ : state) {
    auto encoded = encode_frame_image(frame, /*as_png=*/false, 75);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_FeedFrameDrawnWithPage)->Args({240, 180})->Args({640, 480});
BENCHMARK(BM_JpegEncodeAlone)->Args({240, 180})->Args({640, 480});

void BM_FeedFrameThrottled(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = pattern(640 * 480 * 3);
  // The backend list is empty and the rate is 1, unlike the drawn benchmark with its page backend
  // and rate of 30.
  auto viewer = viewer_open({}, 1, /*use_png=*/false, 75).value();
  viewer_feed_frame(*viewer, bytes, 640, 480, 3);  // the next second's frames are dropped
  for (auto _ : state) viewer_feed_frame(*viewer, bytes, 640, 480, 3);
  viewer_close(std::move(viewer));
}

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_FeedFrameThrottled);
BENCHMARK(BM_SteadyClockNow);

}  // namespace

BENCHMARK_MAIN();
