/*
 * Collects timing samples per phase and logs their totals. A PhaseTimer takes a steady clock
 * reading at its start and, when it ends, passes the elapsed time to profiler_record, which
 * updates the phase's entry under the profiler's mutex. profiler_report later walks the same map
 * under that mutex. Sums stop at their maximum, and the enabled flag is tested before the lock is
 * touched.
 */
#include "python/telemetry/phase_profiler.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "python/telemetry/env_flag.h"

namespace tavrel::python {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Either variable is enough: "no" in the first does not overrule "yes" in the second.
bool profiling_switched_on() { return env_flag("TAVREL_PROFILE_PHASES") || env_flag("TAVREL_PROFILE"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

PhaseDuration PhaseDuration::from(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; cast directly, it would turn into an enormous unsigned
  // value.
  const auto count = duration.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(duration.count());
  return {count / kNanosPerSecond, static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

PhaseDuration PhaseDuration::saturating_add(PhaseDuration other) const {
  constexpr PhaseDuration kLongest{std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1};
  // Both parts are below 1e9, so the sum stays under 2e9 and fits 32 bits, and one carry is
  // enough: 1.6 s plus 1.6 s gives 2 s and 1.2e9 ns, then 3 s and 2e8 ns.
  std::uint32_t sum_nanos = nanos + other.nanos;
  const std::uint64_t carry = sum_nanos >= kNanosPerSecond ? 1 : 0;
  if (carry != 0) sum_nanos -= kNanosPerSecond;
  std::uint64_t sum_seconds = 0;
  // The carry can overflow by itself when the seconds already add up to the maximum, hence the
  // second check.
  if (__builtin_add_overflow(seconds, other.seconds, &sum_seconds) ||
      __builtin_add_overflow(sum_seconds, carry, &sum_seconds)) {
    return kLongest;
  }
  return {sum_seconds, sum_nanos};
}

double PhaseDuration::milliseconds() const {
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

std::shared_ptr<PhaseProfiler> profiler_new(std::string_view component) {
  return std::make_shared<PhaseProfiler>(component, profiling_switched_on());
}

void log_profiling_enabled(std::string_view component) {
  if (!profiling_switched_on()) return;
  TAVREL_INFO(kTelemetryTarget, "Tavrel profiling enabled", TAVREL_FIELD("process_role", component));
}

void profiler_record(PhaseProfiler& profiler, std::string_view phase, std::chrono::nanoseconds duration,
                     std::uint64_t bytes) {
  if (!profiler.enabled_) return;
  const PhaseDuration sample = PhaseDuration::from(duration);
  std::lock_guard lock(profiler.mutex_);
  // Tested under the lock because another thread may set it while this one waits.
  if (profiler.unusable_) return;
  PhaseStats* stats = nullptr;
  try {
    // The map's transparent comparison finds a string_view directly, so a std::string is built
    // only for the first sample of a phase.
    auto found = profiler.phases_.find(phase);
    if (found == profiler.phases_.end()) found = profiler.phases_.emplace(std::string(phase), PhaseStats{}).first;
    stats = &found->second;
  } catch (...) {
    profiler.unusable_ = true;
    return;
  }
  stats->count = saturating_add(stats->count, 1);
  stats->total = stats->total.saturating_add(sample);
  // `min` is optional because a default of zero would beat every real sample. `max` can start at
  // zero, since the first sample is never below it.
  if (!stats->min || sample < *stats->min) stats->min = sample;
  if (!(sample < stats->max)) stats->max = sample;
  stats->total_bytes = saturating_add(stats->total_bytes, bytes);
}

// Copies under the lock, so the caller can read the result while other threads go on recording.
std::map<std::string, PhaseStats, std::less<>> profiler_phases(PhaseProfiler& profiler) {
  std::lock_guard lock(profiler.mutex_);
  return profiler.phases_;
}

void profiler_report(PhaseProfiler& profiler) {
  if (!profiler.enabled_) return;
  // The exchange lets exactly one caller through, even when several race. It happens before the
  // map is looked at, so reporting an empty profiler uses up the single report.
  if (profiler.reported_.exchange(true)) return;
  std::lock_guard lock(profiler.mutex_);
  if (profiler.unusable_) return;
  for (const auto& [phase, stats] : profiler.phases_) {
    const double total_ms = stats.total.milliseconds();
    const double count = static_cast<double>(stats.count);
    TAVREL_INFO(kTelemetryTarget, "profiling summary", TAVREL_FIELD("process_role", profiler.component_),
                TAVREL_FIELD("phase", phase), TAVREL_FIELD("count", stats.count), TAVREL_FIELD("total_ms", total_ms),
                TAVREL_FIELD("avg_ms", stats.count == 0 ? 0.0 : total_ms / count),
                TAVREL_FIELD("min_ms", stats.min ? stats.min->milliseconds() : 0.0),
                TAVREL_FIELD("max_ms", stats.max.milliseconds()), TAVREL_FIELD("total_bytes", stats.total_bytes),
                TAVREL_FIELD("avg_bytes", stats.count == 0 ? 0.0 : static_cast<double>(stats.total_bytes) / count));
  }
}

PhaseTimer PhaseTimer::start(std::shared_ptr<PhaseProfiler> profiler, std::string_view phase) {
  return PhaseTimer(std::move(profiler), phase, std::chrono::steady_clock::now());
}

PhaseTimer PhaseTimer::unstarted(std::shared_ptr<PhaseProfiler> profiler, std::string_view phase) {
  return PhaseTimer(std::move(profiler), phase, std::nullopt);
}

// Marks the source as finished, so its destructor records nothing and the sample belongs to the
// new timer alone.
PhaseTimer::PhaseTimer(PhaseTimer&& other) noexcept
    : start_(other.start_),
      profiler_(std::move(other.profiler_)),
      phase_(other.phase_),
      bytes_(other.bytes_),
      finished_(std::exchange(other.finished_, true)) {}

PhaseTimer::~PhaseTimer() { (void)end(); }

std::chrono::nanoseconds PhaseTimer::end() {
  if (finished_) return std::chrono::nanoseconds(0);
  // Set before recording, so the destructor that runs after an explicit finish finds the timer
  // closed and adds no second sample.
  finished_ = true;
  std::shared_ptr<PhaseProfiler> profiler = std::move(profiler_);
  if (!start_) return std::chrono::nanoseconds(0);
  const auto elapsed = std::chrono::steady_clock::now() - *start_;
  if (profiler) profiler_record(*profiler, phase_, elapsed, bytes_);
  return elapsed;
}

// Takes the timer by value: the caller has to move it in, and it is destroyed once the call is
// over.
std::chrono::nanoseconds phase_timer_finish(PhaseTimer timer, std::uint64_t bytes) {
  timer.bytes_ = bytes;
  return timer.end();
}

}  // namespace tavrel::python
