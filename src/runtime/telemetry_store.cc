// The telemetry map, its reports and the recording of one reply.
#include "runtime/telemetry_store.h"

#include <string>

namespace tavrel::runtime {

// Keeps two reservoirs per key of operation, component and metric, one for the current window and
// one for the whole run, and turns them into summary rows. A reply's timing becomes samples in
// append_round_telemetry; push_telemetry then offers a batch to both reservoirs through a recorder
// that asks the index before the map. Reports read the map inside the store's locked call, and the
// window report also empties the window reservoirs while the run ones go on filling. An entry
// comes into being with its first sample.
TelemetryReservoir& reservoir_entry(TelemetryMap& map, const TelemetryKey& key, TelemetryPhase phase,
                                    std::string_view op, std::string_view component) {
  auto it = map.find(key);
  if (it == map.end()) {
    it = map.emplace(key, TelemetryReservoir{.window = {}, .run = {}, .phase = phase, .op = op, .component = component})
             .first;
  }
  return it->second;
}

namespace {

TelemetryReservoir& sample_entry(TelemetryMap& map, const TelemetrySample& sample) {
  return reservoir_entry(map, TelemetryKey{sample.op, sample.component, sample.phase.name}, sample.phase, sample.op,
                         sample.component);
}

void offer(TelemetryReservoir& entry, double value) {
  // Each reservoir has its own count and generator, so clearing the window leaves the run's
  // samples alone.
  reservoir_offer(entry.window, value);
  reservoir_offer(entry.run, value);
}

}  // namespace

void reservoir_push(TelemetryMap& map, const TelemetrySample& sample) {
  offer(sample_entry(map, sample), sample.value);
}

void TelemetryRecorder::push(const TelemetrySample& sample) {
  TelemetryReservoir* entry = index_.find(sample);
  if (entry == nullptr) {
    entry = &sample_entry(map_, sample);
    index_.remember(sample, *entry);
  }
  offer(*entry, sample.value);
}

std::vector<TelemetryRow> telemetry_rows(const TelemetryMap& map, bool whole_run) {
  std::vector<TelemetryRow> rows;
  for (const auto& [key, entry] : map) {
    const Reservoir& reservoir = whole_run ? entry.run : entry.window;
    auto summary = summarize_samples(reservoir.samples);
    // A key with no values since the last window reset gets no row in the window report, though it
    // still has one in the whole-run report.
    if (!summary) continue;
    // After 20'000 offers the count is 20'000, while the statistics come from the 8192 samples
    // kept.
    rows.push_back(TelemetryRow{
        .op = std::string(entry.op),
        .component = std::string(entry.component),
        .count = reservoir.seen,
        .mean = summary->mean,
        .p50 = summary->p50,
        .p95 = summary->p95,
        .p99 = summary->p99,
        .metric = std::string(entry.phase.name),
        .unit = entry.phase.unit,
    });
  }
  return rows;
}

TelemetrySnapshot telemetry_snapshot(const TelemetryMap& map, bool whole_run) {
  return TelemetrySnapshot{.rows = telemetry_rows(map, whole_run), .whole_run = whole_run};
}

void reset_window(TelemetryMap& map) {
  for (auto& [key, entry] : map) reservoir_clear_window(entry.window);
}

double nanos_to_ms(std::uint64_t nanos) {
  // Whole seconds and the remainder are converted apart: 1'500'000'000 ns gives 1 and 0.5, hence
  // 1500.0 ms.
  const auto seconds = static_cast<double>(nanos / 1'000'000'000ULL);
  const auto rest = static_cast<double>(nanos % 1'000'000'000ULL);
  return (seconds + rest / 1e9) * 1000.0;
}

void append_round_telemetry(std::vector<TelemetrySample>& out, std::string_view op, std::string_view component,
                            std::chrono::nanoseconds rpc_elapsed, const RoundTiming& timing,
                            std::uint64_t request_bytes, std::uint64_t response_bytes) {
  auto push = [&](TelemetryPhase phase, double value) {
    out.push_back(TelemetrySample{.op = op, .component = component, .value = value, .phase = phase});
  };
  auto push_ms_if_set = [&](TelemetryPhase phase, std::uint64_t nanos) {
    // Zero means no sample for these plain fields, whereas the optional ones below yield a sample
    // even when they hold 0.
    if (nanos != 0) push(phase, nanos_to_ms(nanos));
  };
  // A negative duration cast to unsigned would become huge, so it counts as 0; rpc.total is still
  // recorded.
  const auto elapsed_ns = rpc_elapsed.count() > 0 ? static_cast<std::uint64_t>(rpc_elapsed.count()) : 0;
  push(kPhaseRpcTotal, nanos_to_ms(elapsed_ns));
  if (timing.endpoint_total_ns) push(kPhaseEndpointTotal, nanos_to_ms(*timing.endpoint_total_ns));
  push_ms_if_set(kPhaseEndpointDecode, timing.decode_ns);
  push_ms_if_set(kPhaseEndpointUser, timing.user_ns);
  push_ms_if_set(kPhaseEndpointEncode, timing.encode_ns);
  push_ms_if_set(kPhaseEndpointQueue, timing.queue_ns);
  push_ms_if_set(kPhasePredictAdapter, timing.adapter_ns);
  if (timing.lane_skew_ns) push(kPhaseLaneSkew, nanos_to_ms(*timing.lane_skew_ns));
  if (timing.in_flight != 0) push(kPhasePredictInFlight, static_cast<double>(timing.in_flight));
  if (timing.held_episodes) push(kPhaseHeldEpisodes, static_cast<double>(*timing.held_episodes));
  if (timing.held_state_bytes) push(kPhaseHeldBytes, static_cast<double>(*timing.held_state_bytes));
  push(kPhaseRequestBytes, static_cast<double>(request_bytes));
  push(kPhaseResponseBytes, static_cast<double>(response_bytes));
  if (timing.group_size) push(kPhaseGroupSize, static_cast<double>(*timing.group_size));
}

void push_telemetry(TelemetryStore& store, std::span<const TelemetrySample> samples) {
  if (samples.empty()) return;
  // The whole batch goes through one recording call rather than one per sample.
  store.recording([&](TelemetryRecorder& recorder) {
    for (const TelemetrySample& sample : samples) recorder.push(sample);
  });
}

TelemetrySnapshot take_window_snapshot(TelemetryStore& store) {
  return store.locked([](TelemetryMap& map) {
    TelemetrySnapshot snapshot = telemetry_snapshot(map, false);
    // Done in the same locked call as the snapshot: a value pushed between the two would be
    // cleared without being reported.
    reset_window(map);
    return snapshot;
  });
}

TelemetrySnapshot whole_run_snapshot(TelemetryStore& store) {
  // Clears nothing, so a later call still covers the values seen here.
  return store.locked([](TelemetryMap& map) { return telemetry_snapshot(map, true); });
}

}  // namespace tavrel::runtime
