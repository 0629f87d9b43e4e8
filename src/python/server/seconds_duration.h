// Seconds given as a Python float, held as whole seconds and nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrel::python {

struct SecondsDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  // seconds + nanos / 1e9.
  double as_float() const;
  // As nanoseconds, saturating at the largest count (a deadline that far
  // away never fires).
  std::chrono::nanoseconds as_nanoseconds() const;
  // Whole milliseconds, truncated: seconds * 1000 + nanos / 1,000,000,
  // saturating instead of wrapping.
  std::uint64_t whole_millis() const;
};

// `value` rounded to the nearest nanosecond (minus zero gives zero); nullopt
// for a negative value, NaN, an infinity or 2^64 seconds and more.
std::optional<SecondsDuration> seconds_duration_from(double value);

// The nanosecond count of a held duration as seconds and nanoseconds.
SecondsDuration seconds_duration_of(std::chrono::nanoseconds value);

}  // namespace tavrel::python
