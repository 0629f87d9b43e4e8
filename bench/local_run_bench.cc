// Steps per second of the local model run, read against a bare RemoteEnv
// step loop on the same server, in one run.
//
// The environment is a native backend served by the real environment
// service on loopback that hands out preallocated observations under
// NEXT_STEP (no per-step work, no episode ever ends): one lane of
// float32[8], and 16 lanes of uint8 84x84x3 with a Discrete(4) action. The
// model is a native constant spec-less model in the engine, reached
// through run_local_model (the driver, its hooks and telemetry, the local
// model endpoint's checks and encoding, the engine's blocking pool). The
// baseline sends the same constant actions with RemoteEnv::step. The gap
// between the two is the driver's and the engine's cost per step.
//
// A local run without max_episodes runs until cancelled: each iteration
// times the rounds between two predicts numbered kWarmRounds and
// kWarmRounds + rounds (so connect, handshake and the first reset are not
// counted), then cancels the run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/engine/model_engine.h"
#include "remote_scenarios.h"
#include "env/remote/remote_env.h"
#include "runtime/local_run.h"
#include "runtime/testing/constant_model_worker.h"

namespace tb = tavrel::base;
namespace te = tavrel::env;
namespace ts = tavrel::spaces;
namespace tr = tavrel::runtime;
using Clock = std::chrono::steady_clock;

using namespace tavrel::bench;

namespace {

constexpr std::uint64_t kWarmRounds = 20;
constexpr std::uint64_t kSmallRounds = 3000;
constexpr std::uint64_t kImageRounds = 400;

void report(benchmark::State& state, const Scenario& scenario, std::uint64_t rounds, double seconds) {
  const double per_second = seconds > 0 ? static_cast<double>(rounds) / seconds : 0.0;
  state.counters["steps_per_s"] = per_second;
  state.counters["lane_steps_per_s"] = per_second * static_cast<double>(scenario.lanes);
  state.counters["us_per_step"] = per_second > 0 ? 1e6 / per_second : 0.0;
}

void local_run(benchmark::State& state, const Scenario& scenario, std::uint64_t rounds) {
  auto runtime = bench_runtime();
  auto served = serve(*runtime, scenario);
  if (!served) return state.SkipWithError("server did not start");
  double total = 0.0;
  for (auto _ : state) {
    auto worker = std::make_shared<tr::testing::ConstantModelWorker>(scenario.action);
    tb::CancelSignal cancel;
    std::mutex mutex;
    Clock::time_point first{};
    Clock::time_point last{};
    worker->on_predict = [&](std::uint64_t n) {
      if (n == kWarmRounds) {
        std::lock_guard lock(mutex);
        first = Clock::now();
      } else if (n == kWarmRounds + rounds) {
        {
          std::lock_guard lock(mutex);
          last = Clock::now();
        }
        cancel.trigger();
      }
    };
    tr::LocalRunOptions options;
    options.env_address = endpoint_of(*served);
    auto engine = tavrel::model::engine_new(*runtime, worker);
    auto run = runtime->block_on(tr::run_local_model(engine, std::move(options), cancel));
    if (!run) return state.SkipWithError("the runtime refused the run");
    std::lock_guard lock(mutex);
    if (last == Clock::time_point{}) return state.SkipWithError("the run ended before it was timed");
    const double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  report(state, scenario, rounds * static_cast<std::uint64_t>(state.iterations()), total);
  served->stop();
  runtime->shutdown();
}

void remote_steps(benchmark::State& state, const Scenario& scenario, std::uint64_t rounds) {
  auto runtime = bench_runtime();
  auto served = serve(*runtime, scenario);
  if (!served) return state.SkipWithError("server did not start");
  double total = 0.0;
  {
    auto connected = runtime->block_on(te::RemoteEnv::connect(endpoint_of(*served)));
    if (!connected || !*connected) return state.SkipWithError("connect failed");
    te::RemoteEnv remote = std::move(**connected);
    auto reset = runtime->block_on(remote.reset(std::nullopt, {}, {}, 0));
    if (!reset || !*reset) return state.SkipWithError("reset failed");
    const std::vector<ts::ValueTree> actions(scenario.lanes, scenario.action);
    for (std::uint64_t i = 0; i < kWarmRounds; ++i) {
      auto warm = runtime->block_on(remote.step(actions, 0));
      if (!warm || !*warm) return state.SkipWithError("step failed");
    }
    for (auto _ : state) {
      const auto t0 = Clock::now();
      for (std::uint64_t i = 0; i < rounds; ++i) {
        auto reply = runtime->block_on(remote.step(actions, 0));
        if (!reply || !*reply) return state.SkipWithError("step failed");
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(seconds);
      total += seconds;
    }
    auto closed = runtime->block_on(remote.close());
    if (!closed || !*closed) return state.SkipWithError("close failed");
  }
  report(state, scenario, rounds * static_cast<std::uint64_t>(state.iterations()), total);
  served->stop();
  runtime->shutdown();
}

void BM_LocalRun_1xF32x8(benchmark::State& state) { local_run(state, small_float_scenario(), kSmallRounds); }
void BM_RemoteEnvStep_1xF32x8(benchmark::State& state) { remote_steps(state, small_float_scenario(), kSmallRounds); }
void BM_LocalRun_16x84x84x3(benchmark::State& state) { local_run(state, image_scenario(), kImageRounds); }
void BM_RemoteEnvStep_16x84x84x3(benchmark::State& state) { remote_steps(state, image_scenario(), kImageRounds); }

}  // namespace

BENCHMARK(BM_LocalRun_1xF32x8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvStep_1xF32x8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRun_16x84x84x3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteEnvStep_16x84x84x3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
