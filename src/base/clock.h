// Clock: where the wall (real-time) clock and the monotonic clock are read,
// so code that stamps or measures time can be run against a settable clock
// in tests (a wall clock before 1970, or centuries ahead).
//
// Wall time is kept as seconds and nanoseconds since the Unix epoch
// (1970-01-01T00:00:00Z), like a timespec, rather than as a
// std::chrono::system_clock::time_point: the latter is a signed 64-bit
// nanosecond count, which cannot represent the far-future readings whose
// clamping callers must handle.
//
// Threads: every Clock here may be read from any thread at any time;
// `ManualClock` may also be set from any thread while others read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavrel::base {

// A wall-clock reading: `seconds` since the epoch (negative before it) plus
// `nanos` in [0, 10^9). -1.5 s is {-2, 500'000'000}.
struct WallTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const WallTime&, const WallTime&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock reading.
  virtual WallTime wall_now() const = 0;
  // The current monotonic instant (never goes back for the system clock).
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

// The process's real clocks: CLOCK_REALTIME and std::chrono::steady_clock.
// The object lives for the whole process.
const Clock& system_clock();

// A clock that only moves when told to. Starts at the epoch and at the
// steady clock's zero instant.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ManualClock(WallTime wall, std::chrono::steady_clock::time_point monotonic)
      : wall_(wall), monotonic_(monotonic) {}

  WallTime wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;

  void set_wall(WallTime wall);
  void set_monotonic(std::chrono::steady_clock::time_point monotonic);
  // Moves the monotonic instant by `d`, clamped to the steady clock's range.
  void advance_monotonic(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;                                     // guarded by mutex_
  std::chrono::steady_clock::time_point monotonic_;  // guarded by mutex_
};

// A wall reading as signed nanoseconds since the epoch: seconds * 10^9 +
// nanos, the largest signed 64-bit value when that reaches or passes it,
// and 0 for any reading before the epoch. Never overflows.
std::int64_t unix_nanos_saturating(WallTime wall);

// unix_nanos_saturating of `clock`'s current wall reading.
std::int64_t unix_nanos_now(const Clock& clock);

// Nanoseconds from `start` to `now` as an unsigned 64-bit value: 0 when
// `now` lies before `start`, the largest value when the count does not fit.
// Never overflows, whatever the two instants are.
std::uint64_t elapsed_ns_between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point now);

}  // namespace tavrel::base
