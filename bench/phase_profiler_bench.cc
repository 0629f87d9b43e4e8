// profiler_record with profiling off (the hot-path cost every component
// pays) against on (one map lookup under the phases mutex).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "python/telemetry/phase_profiler.h"

namespace {

// The environment is set before profiler_new and the phases variable is cleared right after, so
// one benchmark's setting does not leak into the next. Turning profiling off removes both
// variables, so one inherited from the shell can't switch it on.
std::shared_ptr<tavrel::python::PhaseProfiler> make_profiler(bool on) {
  if (on) {
    ::setenv("TAVREL_PROFILE_PHASES", "1", 1);
  } else {
    ::unsetenv("TAVREL_PROFILE_PHASES");
    ::unsetenv("TAVREL_PROFILE");
  }
  auto profiler = tavrel::python::profiler_new("env_server");
  ::unsetenv("TAVREL_PROFILE_PHASES");
  return profiler;
}

void BM_ProfilerRecord(benchmark::State& state) {
  auto profiler = make_profiler(state.range(0) != 0);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The duration is a fixed argument, not a measurement; only the byte count changes between
    // iterations.
    tavrel::python::profiler_record(*profiler, "server.step.python_call", std::chrono::microseconds(250), ++bytes);
  }
  // Read from the profiler itself, so the label shows the state actually in effect, not the one
  // requested.
  state.SetLabel(profiler->enabled() ? "enabled" : "disabled");
}
BENCHMARK(BM_ProfilerRecord)->Arg(0)->Arg(1);

void BM_PhaseTimer(benchmark::State& state) {
  auto profiler = make_profiler(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::python::phase_timer_finish(
        tavrel::python::PhaseTimer::start(profiler, "server.step.encode_obs"), 64));
  }
  state.SetLabel(profiler->enabled() ? "enabled" : "disabled");
}
BENCHMARK(BM_PhaseTimer)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
