// Phase profiler: opt-in timing of named phases of one component instance
// (a Python environment server, a model worker, a client), reported once as
// one "profiling summary" event per phase, target "_tavrel::telemetry".
//
// Profiling is on when TAVREL_PROFILE_PHASES, or else TAVREL_PROFILE, is on
// (env_flag), read when each profiler is created. A disabled profiler costs
// a flag test per sample: no lock, no map entry, no event.
//
// Concurrency: one profiler is shared (shared_ptr) by its component and every
// timer it started; samples arrive from any thread and meet at the phases
// mutex, one short critical section each. The summary is emitted while the
// mutex is held, so a concurrent sample is in it whole or not at all; the
// log sinks must therefore never take the interpreter lock or record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::python {

inline constexpr std::string_view kTelemetryTarget = "_tavrel::telemetry";

// A sample or total duration: whole seconds plus nanoseconds below 1e9.
// Sums saturate at the largest value instead of wrapping.
struct PhaseDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static PhaseDuration from(std::chrono::nanoseconds duration);
  PhaseDuration saturating_add(PhaseDuration other) const;
  double milliseconds() const;
  friend auto operator<=>(const PhaseDuration&, const PhaseDuration&) = default;
};

struct PhaseStats {
  std::optional<PhaseDuration> min;
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  PhaseDuration total;
  PhaseDuration max;
};

class PhaseProfiler {
 public:
  PhaseProfiler(std::string_view component, bool enabled) : component_(component), enabled_(enabled) {}

  // The role name given at creation ("env_server", "env_client", ...), logged
  // as the field `process_role`.
  std::string_view component() const { return component_; }
  bool enabled() const { return enabled_; }

  // For tests: the phases mutex, to show that a disabled profiler never
  // takes it.
  std::mutex& phases_mutex_for_testing() { return mutex_; }

 private:
  friend void profiler_record(PhaseProfiler& profiler, std::string_view phase, std::chrono::nanoseconds duration,
                              std::uint64_t bytes);
  friend void profiler_report(PhaseProfiler& profiler);
  friend std::map<std::string, PhaseStats, std::less<>> profiler_phases(PhaseProfiler& profiler);

  const std::string_view component_;
  const bool enabled_;
  std::atomic<bool> reported_{false};
  std::mutex mutex_;
  // Ascending byte order of the name.
  std::map<std::string, PhaseStats, std::less<>> phases_;  // guarded by mutex_
  // Set when a sample failed half-way (out of memory inside the lock): the
  // profiler then drops samples and reports nothing.
  bool unusable_ = false;  // guarded by mutex_
};

// A copy of the phases recorded so far, by name (for tests and hooks).
std::map<std::string, PhaseStats, std::less<>> profiler_phases(PhaseProfiler& profiler);

// A new profiler for `component` (static text), enabled as the header says.
std::shared_ptr<PhaseProfiler> profiler_new(std::string_view component);

// One INFO event "Tavrel profiling enabled" with `process_role` = component,
// when profiling is on; nothing otherwise.
void log_profiling_enabled(std::string_view component);

// Adds one sample: count + 1, total + duration, min and max, bytes summed
// (all saturating). Nothing when disabled.
void profiler_record(PhaseProfiler& profiler, std::string_view phase, std::chrono::nanoseconds duration,
                     std::uint64_t bytes);

// Emits the summary once (later calls, and a disabled profiler, emit
// nothing): per phase in name order the fields process_role, phase, count,
// total_ms, avg_ms, min_ms, max_ms, total_bytes, avg_bytes.
void profiler_report(PhaseProfiler& profiler);

// Times one phase. Started timers record one sample when finished or
// released, whichever comes first; an unstarted timer records nothing.
class PhaseTimer {
 public:
  // start = now.
  static PhaseTimer start(std::shared_ptr<PhaseProfiler> profiler, std::string_view phase);
  // A timer that records nothing.
  static PhaseTimer unstarted(std::shared_ptr<PhaseProfiler> profiler, std::string_view phase);

  PhaseTimer(PhaseTimer&& other) noexcept;
  PhaseTimer& operator=(PhaseTimer&&) = delete;
  PhaseTimer(const PhaseTimer&) = delete;
  // Release: records the time so far with the current byte count.
  ~PhaseTimer();

  void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }

 private:
  friend std::chrono::nanoseconds phase_timer_finish(PhaseTimer timer, std::uint64_t bytes);
  PhaseTimer(std::shared_ptr<PhaseProfiler> profiler, std::string_view phase,
             std::optional<std::chrono::steady_clock::time_point> start)
      : start_(start), profiler_(std::move(profiler)), phase_(phase) {}
  std::chrono::nanoseconds end();

  std::optional<std::chrono::steady_clock::time_point> start_;
  std::shared_ptr<PhaseProfiler> profiler_;
  std::string_view phase_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

// Ends the timer with `bytes`, records the sample and gives the elapsed time
// (measured whether or not profiling is on; zero for an unstarted timer).
std::chrono::nanoseconds phase_timer_finish(PhaseTimer timer, std::uint64_t bytes);

}  // namespace tavrel::python
