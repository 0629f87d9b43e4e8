/*
 * Converts between fractional seconds, a pair of whole seconds and nanoseconds, and integer
 * counts. Both functions that build the pair keep nanos below 1,000,000,000. The integer
 * conversions test their bound by division before they multiply, so a large value saturates
 * instead of wrapping.
 */
#include "python/server/seconds_duration.h"

#include <cmath>
#include <limits>

namespace tavrel::python {

namespace {
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

double SecondsDuration::as_float() const {
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

std::chrono::nanoseconds SecondsDuration::as_nanoseconds() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // With 9,223,372,036 seconds, nanos up to 854,775,807 still fit; one more gives the maximum.
  if (seconds > (kMax - nanos) / kNanosPerSecond) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(seconds * kNanosPerSecond + nanos));
}

std::uint64_t SecondsDuration::whole_millis() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanos / 1'000'000;
  if (seconds > (kMax - extra) / 1000) return kMax;
  return seconds * 1000 + extra;
}

std::optional<SecondsDuration> seconds_duration_from(double value) {
  if (!std::isfinite(value) || value < 0.0 || value >= kTwoTo64) return std::nullopt;
  double whole = std::floor(value);
  auto nanos = static_cast<std::uint64_t>(std::llround((value - whole) * 1e9));
  auto seconds = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second: 1.9999999999 gives 1,000,000,000 nanos, carried to 2 s and 0
  // ns. The increment can't overflow, as doubles from 2^53 up have no fraction.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  return SecondsDuration{seconds, static_cast<std::uint32_t>(nanos)};
}

SecondsDuration seconds_duration_of(std::chrono::nanoseconds value) {
  // Clamped before the cast, which would turn a negative count into a huge one.
  const auto count = static_cast<std::uint64_t>(value.count() < 0 ? 0 : value.count());
  return SecondsDuration{count / kNanosPerSecond, static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

}  // namespace tavrel::python
