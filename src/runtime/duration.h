// Duration: how long a route's calls may take, as whole seconds plus
// nanoseconds, and its exact conversions.
//
// The session spec keeps its timeouts in this form rather than as a
// std::chrono count because a signed 64-bit nanosecond count ends at about
// 292 years, while a caller may give any number of seconds; every
// conversion below is exact where the target can hold the value and
// saturates where it cannot, never wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::runtime {

struct Duration {
  std::uint64_t seconds = 0;
  // Below 1'000'000'000; values from there up are read as 999'999'999.
  std::uint32_t nanos = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// The duration as a request's `timeout_ms`: seconds * 1000 + nanos /
// 1'000'000, clamped to the largest signed 64-bit value (the peer reads the
// field as a signed count).
std::uint64_t timeout_ms(Duration d);

// The same sum without the clamp, for the log field `timeout_ms`, which
// shows the duration as given. Never overflows: the widest sum fits 128 bits.
unsigned __int128 timeout_ms_unclamped(Duration d);

// The duration in whole nanoseconds, the largest unsigned 64-bit value when
// it does not fit.
std::uint64_t duration_ns_saturating(Duration d);

// `now` plus `d` on the steady clock, or nullopt (no deadline) when that
// instant lies beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    Duration d);

// The text of a timeout in messages: the largest unit of which the duration
// holds at least one whole (s, ms, µs with U+00B5, ns), the rest as a
// decimal fraction without trailing zeros: "300s", "1.5s", "250ms", "7ns".
std::string format_duration(Duration d);

}  // namespace tavrel::runtime
