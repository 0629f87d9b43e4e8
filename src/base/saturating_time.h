// Saturating time arithmetic: durations as unsigned 64-bit nanoseconds and
// deadlines from `timeout_ms`.
//
// Wire timeouts are arbitrary u64 values (2^64-1 ms is a legal request), so
// every conversion here clamps instead of wrapping: a sum or product that does
// not fit becomes the largest value, a negative duration becomes 0, and a
// deadline past the steady clock's range becomes "no deadline".
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tavrel::base {

inline constexpr std::uint64_t kMaxNanos = std::numeric_limits<std::uint64_t>::max();

// a + b, or the largest value when it does not fit.
constexpr std::uint64_t saturating_add_ns(std::uint64_t a, std::uint64_t b) {
  return a > kMaxNanos - b ? kMaxNanos : a + b;
}

// a - b, or 0 when b > a.
constexpr std::uint64_t saturating_sub_ns(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// a * b, or the largest value when it does not fit.
constexpr std::uint64_t saturating_mul_ns(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kMaxNanos / b ? kMaxNanos : a * b;
}

// The duration in whole nanoseconds: negative → 0, too long → the largest
// value. Finer-than-nanosecond parts are truncated.
template <class Rep, class Period>
constexpr std::uint64_t to_ns_saturating(std::chrono::duration<Rep, Period> d) {
  using Nanos = std::chrono::duration<long double, std::nano>;
  if constexpr (std::is_floating_point_v<Rep>) {
    long double ns = std::chrono::duration_cast<Nanos>(d).count();
    if (!(ns > 0)) return 0;  // negative, zero and NaN
    if (ns >= static_cast<long double>(kMaxNanos)) return kMaxNanos;
    return static_cast<std::uint64_t>(ns);
  } else {
    if (d.count() <= 0) return 0;
    // Convert in the unsigned domain, checking the scale factor first.
    using Ratio = std::ratio_divide<Period, std::nano>;
    auto count = static_cast<std::uint64_t>(d.count());
    if constexpr (Ratio::den == 1) {
      return saturating_mul_ns(count, static_cast<std::uint64_t>(Ratio::num));
    } else {
      // Finer than nanoseconds: divide after multiplying by the numerator.
      return saturating_mul_ns(count, static_cast<std::uint64_t>(Ratio::num)) /
             static_cast<std::uint64_t>(Ratio::den);
    }
  }
}

// Milliseconds to nanoseconds, saturating.
constexpr std::uint64_t ms_to_ns_saturating(std::uint64_t ms) { return saturating_mul_ns(ms, 1'000'000); }

// Nanoseconds to whole milliseconds (truncating; cannot overflow).
constexpr std::uint64_t ns_to_ms(std::uint64_t ns) { return ns / 1'000'000; }

// Nanoseconds to a std::chrono::nanoseconds, clamped to its largest value.
constexpr std::chrono::nanoseconds ns_to_duration_saturating(std::uint64_t ns) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns > kMax ? kMax : ns));
}

// `now` plus `ns` nanoseconds on the steady clock, or nullopt ("no
// deadline") when that lies beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after_ns(
    std::chrono::steady_clock::time_point now, std::uint64_t ns);

// The steady-clock instant `ms` milliseconds from now, or nullopt ("no
// deadline") when it lies beyond the clock's range; never overflows, even for
// 2^64-1. `ms` 0 gives "now", a deadline already reached: callers for which a
// zero timeout means "no deadline" must handle 0 before calling.
std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(std::uint64_t ms);

// As deadline_after_ms, for a duration (negative counts as 0).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds d);

}  // namespace tavrel::base
