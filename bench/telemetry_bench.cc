// Runtime telemetry: one reply's recording (the driver does it three times
// a round), and the window report of a full store (42 keys of 8192 samples
// each), which the window task builds under the store's lock once a period
// while the driver may wait for that lock. Baseline: std::sort of copies of
// the same samples, the work a report cannot avoid.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/telemetry_store.h"

namespace {

using namespace tavrel::runtime;

constexpr std::array<std::string_view, 3> kOps = {kOpEnvReset, kOpEnvStep, kOpModelPredict};
constexpr std::array<TelemetryPhase, 14> kPhases = {
    kPhaseRpcTotal,        kPhaseEndpointTotal, kPhaseEndpointDecode, kPhaseEndpointUser, kPhaseEndpointEncode,
    kPhaseEndpointQueue,   kPhasePredictAdapter, kPhaseLaneSkew,      kPhasePredictInFlight, kPhaseHeldEpisodes,
    kPhaseHeldBytes,       kPhaseRequestBytes,  kPhaseResponseBytes,  kPhaseGroupSize};

RoundTiming full_timing() {
  RoundTiming timing;
  timing.endpoint_total_ns = 900'000;
  timing.decode_ns = 10'000;
  timing.user_ns = 800'000;
  timing.encode_ns = 20'000;
  timing.queue_ns = 5'000;
  timing.adapter_ns = 7'000;
  timing.lane_skew_ns = 1'000;
  timing.in_flight = 1;
  timing.held_episodes = 4;
  timing.held_state_bytes = 4096;
  timing.group_size = 2;
  return timing;
}

// A store whose 42 window and run reservoirs are full of random values.
void fill(TelemetryMap& map) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> ms(0.0, 50.0);
  for (auto op : kOps) {
    for (const auto& phase : kPhases) {
      for (std::size_t i = 0; i < kReservoirCapacity; ++i) {
        reservoir_push(map, TelemetrySample{.op = op, .component = "env", .value = ms(gen), .phase = phase});
      }
    }
  }
}

// All fourteen phases of one reply into a store that already has its keys,
// recorded as the route driver does: appended to a reused vector, then
// pushed under one taking of the lock.
void BM_RecordRoundTelemetry(benchmark::State& state) {
  TelemetryStore store;
  const RoundTiming timing = full_timing();
  std::vector<TelemetrySample> samples;
  auto record = [&] {
    append_round_telemetry(samples, kOpModelPredict, kComponentModel, std::chrono::microseconds(950), timing, 64,
                           128);
    push_telemetry(store, samples);
    samples.clear();
  };
  record();
  for (auto _ : state) record();
  state.SetItemsProcessed(state.iterations() * 14);
}
BENCHMARK(BM_RecordRoundTelemetry);

// The window report and reset of a full store; the windows are refilled
// from a copy outside the timed part.
void BM_WindowSnapshotOfFullStore(benchmark::State& state) {
  TelemetryStore store;
  store.locked(fill);
  const TelemetryMap full = store.locked([](TelemetryMap& map) { return map; });
  for (auto _ : state) {
    state.PauseTiming();
    store.locked([&](TelemetryMap& map) { map = full; });
    state.ResumeTiming();
    auto snapshot = take_window_snapshot(store);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * kOps.size() * kPhases.size() * kReservoirCapacity);
}
BENCHMARK(BM_WindowSnapshotOfFullStore)->Unit(benchmark::kMillisecond);

// Baseline: a copy and std::sort of each key's samples, nothing else.
void BM_SortSameSamples(benchmark::State& state) {
  TelemetryMap map;
  fill(map);
  for (auto _ : state) {
    for (const auto& [key, entry] : map) {
      std::vector<double> copy = entry.window.samples;
      std::sort(copy.begin(), copy.end());
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps.size() * kPhases.size() * kReservoirCapacity);
}
BENCHMARK(BM_SortSameSamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
