// Duration conversions: clamps and the message text.
#include "runtime/duration.h"

#include <limits>

#include "base/duration_text.h"
#include "base/saturating_time.h"

namespace tavrel::runtime {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

std::uint32_t nanos_in_range(Duration d) { return d.nanos < kNanosPerSecond ? d.nanos : kNanosPerSecond - 1; }

}  // namespace

unsigned __int128 timeout_ms_unclamped(Duration d) {
  return static_cast<unsigned __int128>(d.seconds) * 1000u + nanos_in_range(d) / 1'000'000u;
}

std::uint64_t timeout_ms(Duration d) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const unsigned __int128 ms = timeout_ms_unclamped(d);
  return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}

std::uint64_t duration_ns_saturating(Duration d) {
  return base::saturating_add_ns(base::saturating_mul_ns(d.seconds, kNanosPerSecond), nanos_in_range(d));
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    Duration d) {
  // A saturated count lies past the steady clock's range anyway (it ends
  // below 2^63 ns), so saturating first loses no deadline that could exist.
  return base::deadline_after_ns(now, duration_ns_saturating(d));
}

std::string format_duration(Duration d) {
  const std::uint32_t nanos = nanos_in_range(d);
  if (d.seconds == 0) return base::format_duration(std::chrono::nanoseconds(nanos));
  // The whole seconds may exceed what a nanosecond count holds, so only the
  // fraction goes through the shared rule: one second plus the nanoseconds
  // prints as "1" and that fraction, and the "1" gives way to the seconds.
  const std::string one_and_fraction =
      base::format_duration(std::chrono::nanoseconds(std::int64_t{kNanosPerSecond} + nanos));
  return std::to_string(d.seconds) + one_and_fraction.substr(1);
}

}  // namespace tavrel::runtime
