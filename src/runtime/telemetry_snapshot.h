// TelemetrySnapshot: a report of telemetry summary rows, as the telemetry
// window and the end of a run hand it to the `on_telemetry` hook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::runtime {

// The unit of a metric's values; the texts are "ms", "bytes" and "count".
enum class TelemetryUnit : std::uint8_t {
  Ms = 0,
  Bytes = 1,
  Count = 2,
};

// "ms", "bytes" or "count".
std::string_view telemetry_unit_name(TelemetryUnit unit);

// One summary line: an operation's metric over the samples kept for it.
struct TelemetryRow {
  std::string op;         // "env.step", "model.predict", "runner.round", ...
  std::string component;  // "env", "model" or "runner"
  // Values offered for this key in the report's span (not only those kept).
  std::uint64_t count = 0;
  double mean = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  std::string metric;  // the phase name, "rpc.total", "held.bytes", ...
  TelemetryUnit unit = TelemetryUnit::Ms;
  friend bool operator==(const TelemetryRow&, const TelemetryRow&) = default;
};

struct TelemetrySnapshot {
  std::vector<TelemetryRow> rows;
  // True for the whole-run report, false for a window report.
  bool whole_run = false;
  friend bool operator==(const TelemetrySnapshot&, const TelemetrySnapshot&) = default;
};

}  // namespace tavrel::runtime
