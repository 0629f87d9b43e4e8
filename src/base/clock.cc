// The real clocks, the manual test clock and the saturating conversions.
#include "base/clock.h"

#include <ctime>
#include <limits>

namespace tavrel::base {

namespace {

using SteadyRep = std::chrono::steady_clock::duration::rep;
// The code below uses raw steady_clock tick counts as nanoseconds without converting them; with
// another tick length the elapsed times would be wrong by that factor.
static_assert(std::is_same_v<std::chrono::steady_clock::period, std::nano>,
              "steady_clock ticks in nanoseconds");

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override {
    timespec ts{};
    // A failed read is reported as the epoch itself, {0, 0}.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return {};
    // The kernel keeps tv_nsec in range; clamp anyway rather than trust it.
    const long nanos = ts.tv_nsec < 0 ? 0 : (ts.tv_nsec > 999'999'999 ? 999'999'999 : ts.tv_nsec);
    return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(nanos)};
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  // Initialised once on first call, even when threads race for it, so each caller gets the same
  // object.
  static const SystemClock clock;
  return clock;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_monotonic(std::chrono::steady_clock::time_point monotonic) {
  std::lock_guard lock(mutex_);
  monotonic_ = monotonic;
}

// The read, the addition and the write share one lock, so two concurrent advances both count.
void ManualClock::advance_monotonic(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  const SteadyRep now = monotonic_.time_since_epoch().count();
  const SteadyRep by = d.count();
  SteadyRep moved = 0;
  // Signed overflow would be undefined, so the builtin detects it. The sum can only leave the
  // range in the direction of `by`, whose sign therefore picks the limit: one tick below the
  // maximum plus an hour gives the maximum.
  if (__builtin_add_overflow(now, by, &moved)) {
    moved = by > 0 ? std::numeric_limits<SteadyRep>::max() : std::numeric_limits<SteadyRep>::min();
  }
  monotonic_ = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved));
}

std::int64_t unix_nanos_saturating(WallTime wall) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The sign of the seconds settles it, since nanos only add: {-1, 999'999'999} is still 1 ns
  // before the epoch.
  if (wall.seconds < 0) return 0;
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // Either step can overflow by itself: 9'223'372'037 s already fails in the multiplication, while
  // 9'223'372'036 s fits and fails only once 854'775'808 ns are added.
  if (__builtin_mul_overflow(wall.seconds, std::int64_t{1'000'000'000}, &scaled)) return kMax;
  if (__builtin_add_overflow(scaled, static_cast<std::int64_t>(wall.nanos), &total)) return kMax;
  return total;  // reaching kMax exactly is the clamp value too
}

std::int64_t unix_nanos_now(const Clock& clock) { return unix_nanos_saturating(clock.wall_now()); }

std::uint64_t elapsed_ns_between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point now) {
  const SteadyRep from = start.time_since_epoch().count();
  const SteadyRep to = now.time_since_epoch().count();
  // Must come before the unsigned subtraction, which would wrap for a reading before the start: 5
  // - 12 would give 2^64 - 7.
  if (to <= from) return 0;
  // The difference of two signed values always fits in the unsigned width.
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

}  // namespace tavrel::base
