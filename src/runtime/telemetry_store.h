// TelemetryStore: a route's sampled measurements, one pair of reservoirs
// (the current window and the whole run) per (operation, component, metric)
// key, and the reports built from them.
//
// The map is ordered byte-wise by operation, then component, then metric,
// so rows come out sorted without a sort of their own. Memory is bounded by
// two reservoirs per key whatever the length of the run.
//
// Concurrency: one plain mutex guards the whole map (and the index that
// finds its entries for the driver's pushes). The driver takes it once per
// recorded reply and once per direct push; the window task takes it
// for a snapshot and the window reset together, so no sample is counted in
// two windows or lost between them; nobody holds it across a suspension.
// The store is shared by reference counting between the driver, the window
// task and the local run. Telemetry never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/round_timing.h"
#include "runtime/telemetry_entry_index.h"
#include "runtime/telemetry_reservoir.h"
#include "runtime/telemetry_sample.h"
#include "runtime/telemetry_snapshot.h"

namespace tavrel::runtime {

struct TelemetryReservoir {
  Reservoir window;      // emptied after each window report
  Reservoir run;         // never emptied
  TelemetryPhase phase;  // of the sample that created the entry
  std::string_view op;
  std::string_view component;
};

// (op, component, phase name); string_view compares byte-wise.
using TelemetryKey = std::tuple<std::string_view, std::string_view, std::string_view>;
using TelemetryMap = std::map<TelemetryKey, TelemetryReservoir>;

// ---- On the map, with the store's lock held ------------------------------------

// The entry of the key, inserted with two empty reservoirs when missing.
TelemetryReservoir& reservoir_entry(TelemetryMap& map, const TelemetryKey& key, TelemetryPhase phase,
                                    std::string_view op, std::string_view component);

// Offers the sample's value to its entry's window reservoir, then to its run
// reservoir.
void reservoir_push(TelemetryMap& map, const TelemetrySample& sample);

// One row per entry whose chosen reservoir (run for whole_run, else window)
// has samples, in map order; `count` is that reservoir's `seen`.
std::vector<TelemetryRow> telemetry_rows(const TelemetryMap& map, bool whole_run);

TelemetrySnapshot telemetry_snapshot(const TelemetryMap& map, bool whole_run);

// Every window reservoir emptied (samples and seen); generators untouched.
void reset_window(TelemetryMap& map);

// ---- Conversions -------------------------------------------------------------

// n nanoseconds as milliseconds: (n / 1e9 s + (n mod 1e9) / 1e9) * 1000 in
// doubles, so counts past 2^53 keep their whole seconds exact.
double nanos_to_ms(std::uint64_t nanos);

// ---- The store ----------------------------------------------------------------

// What a recording holds the store for: pushes through the entry index.
class TelemetryRecorder {
 public:
  TelemetryRecorder(TelemetryMap& map, TelemetryEntryIndex& index) : map_(map), index_(index) {}

  // reservoir_push, the entry found through the index.
  void push(const TelemetrySample& sample);

 private:
  TelemetryMap& map_;
  TelemetryEntryIndex& index_;
};

class TelemetryStore {
 public:
  // Runs fn(map) with the lock held and returns what it returns. fn must not
  // suspend or take the lock again. fn may change the map freely: the entry
  // index is cleared first.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mutex_);
    index_.clear();
    return std::forward<F>(fn)(map_);
  }

  // Runs fn(recorder) with the lock held, for pushing samples; the same
  // rules as locked().
  template <class F>
  void recording(F&& fn) {
    std::lock_guard lock(mutex_);
    TelemetryRecorder recorder(map_, index_);
    std::forward<F>(fn)(recorder);
  }

 private:
  std::mutex mutex_;
  TelemetryMap map_;
  TelemetryEntryIndex index_;
};

// Appends to `out`, in this order, the samples of one reply of `op` on
// `component`, for a later push: rpc.total (always), endpoint.total (when
// present), endpoint.decode, endpoint.user, endpoint.encode, endpoint.queue,
// predict.adapter (each when non-zero), lane.skew (when present),
// predict.in_flight (when non-zero), held.episodes and held.bytes (when
// present), request.bytes and response.bytes (always, 0 included),
// group.size (when present). `op` and `component` must be static texts.
void append_round_telemetry(std::vector<TelemetrySample>& out, std::string_view op, std::string_view component,
                            std::chrono::nanoseconds rpc_elapsed, const RoundTiming& timing,
                            std::uint64_t request_bytes, std::uint64_t response_bytes);

// Pushes `samples` in order under one taking of the lock.
void push_telemetry(TelemetryStore& store, std::span<const TelemetrySample> samples);

// The window report and the window reset, under one taking of the lock.
TelemetrySnapshot take_window_snapshot(TelemetryStore& store);

// The whole-run report.
TelemetrySnapshot whole_run_snapshot(TelemetryStore& store);

}  // namespace tavrel::runtime
