// The video recorder against ffmpeg's own rav1e encoder on the same frames,
// the caller's cost of handing over a frame against a bare copy of it, and
// the colour conversion against memcpy.
//
// Needs ffmpeg on PATH for the ffmpeg rows (skipped with a message otherwise).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "viewer/record/rgb_to_yuv420.h"
#include "viewer/record/video_writer.h"

namespace {

using tavrel::viewer::make_yuv420_planes;
using tavrel::viewer::rgb_to_yuv420;
using tavrel::viewer::video_writer_finish;
using tavrel::viewer::video_writer_new;
using tavrel::viewer::video_writer_write_frame;
using Clock = std::chrono::steady_clock;

// The ffmpeg command below spells these two settings as literals, -qp 102 and -r 30, so a change
// here has to be made there too or the rows stop comparing like with like.
constexpr int kQuality = 60;  // quantizer 102
constexpr int kFps = 30;

// Moving texture with noise: the encoder has real work on every frame.
std::vector<std::uint8_t> noisy_frame(std::uint32_t width, std::uint32_t height, int t) {
  // Widening the width first keeps the whole product in size_t; 640x480 gives 921600 bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  // The seed depends on t alone, so the recorder and ffmpeg rows encode identical frames without
  // sharing a buffer.
  std::uint32_t noise = 7u + static_cast<std::uint32_t>(t) * 7919u;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A linear congruential step whose unsigned overflow wraps modulo 2^32, as intended.
    noise = noise * 1664525u + 1013904223u;
    const std::size_t pixel = i / 3;
    const auto x = static_cast<std::uint32_t>(pixel % width), y = static_cast<std::uint32_t>(pixel / width);
    // The shift keeps the top six bits of the noise, 0 to 63, so the XOR disturbs only the low six
    // bits of the gradient, and the cast wraps the sum modulo 256. For t = 0 and i = 0 the
    // gradient is 0 and the noise 1025555898, whose top bits are 15, so the first byte is 15.
    out[i] = static_cast<std::uint8_t>((x + y * 2 + static_cast<std::uint32_t>(t) * 5 + (i % 3) * 70) ^ (noise >> 26));
  }
  return out;
}

// The process id keeps simultaneous runs apart; within a run each caller must pass a different
// name.
std::filesystem::path scratch_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("tavrel-bench-") + std::to_string(::getpid()) + "-" + name);
}

// Both counts stay below the 150-frame key interval given to ffmpeg.
int frames_for(std::uint32_t width) { return width <= 240 ? 60 : 20; }

// Times the writes together with the finish, so frames still queued when the loop ends are paid
// for as well.
void BM_RecorderFramesPerSecond(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const int frames = frames_for(width);
  std::vector<std::vector<std::uint8_t>> source;
  // Frames are generated up front, which keeps their cost out of the timing.
  for (int t = 0; t < frames; ++t) source.push_back(noisy_frame(width, height, t));
  const auto path = scratch_file("recorder.mp4");
  for (auto _ : state) {
    // Opening the writer is left out of the measured time.
    state.PauseTiming();
    auto writer = video_writer_new(path, width, height, kFps, kQuality);
    if (!writer) {
      state.SkipWithError(writer.error().message.c_str());
      return;
    }
    state.ResumeTiming();
    for (const auto& frame : source) {
      if (!video_writer_write_frame(*writer, frame, width, height, 3)) {
        state.SkipWithError("write_frame failed");
        return;
      }
    }
    auto done = video_writer_finish(*writer);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  // kIsRate divides by the elapsed time: at 240x180, three iterations count 180 frames over their
  // total seconds.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}

// ffmpeg's librav1e with the recorder's settings, from the same raw RGB
// frames in a file; the time includes ffmpeg's start-up.
void BM_FfmpegLibrav1eFramesPerSecond(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const int frames = frames_for(width);
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg not found (Debian package ffmpeg)");
    return;
  }
  const auto raw = scratch_file("frames.rgb");
  const auto out = scratch_file("ffmpeg.mp4");
  {
    // The enclosing scope closes the stream, flushing the last bytes before ffmpeg opens the file.
    std::ofstream file(raw, std::ios::binary);
    for (int t = 0; t < frames; ++t) {
      const auto frame = noisy_frame(width, height, t);
      file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
  // Raw video has no header, so format, size and rate must precede -i to describe the input. The
  // -y lets later iterations overwrite the output without a prompt.
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(width) + "x" +
                              std::to_string(height) + " -r 30 -i " + raw.string() +
                              " -c:v librav1e -speed 10 -qp 102 -g 150 -pix_fmt yuv420p"
                              " -rav1e-params min_key_frame_interval=0:low_latency=true " + out.string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      // Leaving the loop instead of returning still reaches the removal of both scratch files.
      break;
    }
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
  std::filesystem::remove(raw);
  std::filesystem::remove(out);
}

// What the caller's loop pays per frame while the queue has room: the copy
// of its buffer into an owned vector and the hand-over. Three frames fill the
// queue, so each iteration times three hand-overs and finishes untimed.
void BM_WriteFrameCallerCost(benchmark::State& state) {
  const std::uint32_t width = 640, height = 480;
  const auto frame = noisy_frame(width, height, 0);
  const auto path = scratch_file("caller.mp4");
  for (auto _ : state) {
    // A fresh writer each time means the queue starts empty.
    auto writer = video_writer_new(path, width, height, kFps, kQuality);
    if (!writer) {
      state.SkipWithError(writer.error().message.c_str());
      return;
    }
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      // The copy is made inside the timed span because it is part of the caller's cost.
      std::vector<std::uint8_t> owned(frame.begin(), frame.end());
      (void)video_writer_write_frame(*writer, std::move(owned), width, height, 3);
    }
    // Dividing by three makes the reported time per frame, which is why the byte count below adds
    // one frame per iteration.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / 3);
    (void)video_writer_finish(*writer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frame.size()) * state.iterations());
  std::filesystem::remove(path);
}

// Includes allocating and zero-filling a new vector each time, as well as the copy.
void BM_MemcpyFrame(benchmark::State& state) {
  const auto frame = noisy_frame(640, 480, 0);
  for (auto _ : state) {
    std::vector<std::uint8_t> owned(frame.size());
    std::memcpy(owned.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(owned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frame.size()) * state.iterations());
}

void BM_RgbToYuv420(benchmark::State& state) {
  const std::uint32_t width = 640, height = 480;
  const auto frame = noisy_frame(width, height, 0);
  // Allocated once, so the loop measures conversion alone.
  auto planes = make_yuv420_planes(width, height);
  for (auto _ : state) {
    rgb_to_yuv420(frame, width, height, planes);
    benchmark::DoNotOptimize(planes.y.data());
  }
  // Counts RGB input bytes, not the smaller planar output, to stay comparable with the memcpy
  // rows.
  state.SetBytesProcessed(static_cast<std::int64_t>(frame.size()) * state.iterations());
}

// The copy without any allocation, the closest counterpart to the conversion into reused planes.
void BM_MemcpyIntoReusedBuffer(benchmark::State& state) {
  const auto frame = noisy_frame(640, 480, 0);
  std::vector<std::uint8_t> out(frame.size());
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frame.size()) * state.iterations());
}

}  // namespace

// Wall time is used because CPU time of the benchmark's own thread would miss work done elsewhere,
// such as in the ffmpeg process.
BENCHMARK(BM_RecorderFramesPerSecond)->Args({240, 180})->Args({640, 480})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegLibrav1eFramesPerSecond)->Args({240, 180})->Args({640, 480})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// The count is fixed because each iteration also runs an untimed finish; chosen from the short
// manual time alone, it could grow very large.
BENCHMARK(BM_WriteFrameCallerCost)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RgbToYuv420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyIntoReusedBuffer)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
