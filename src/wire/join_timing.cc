// Join reply timing.
#include "wire/join_timing.h"

#include "base/saturating_time.h"

namespace tavrel::wire {

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  // Subtracting in the unsigned domain: the difference of two signed counts
  // with now > start always fits there, while the signed subtraction could
  // overflow for a start far in the past.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  return static_cast<std::uint64_t>(now_ns) - static_cast<std::uint64_t>(start_ns);
}

JoinTiming join_timing_from_durations(std::chrono::nanoseconds decode, std::chrono::nanoseconds user,
                                      std::chrono::nanoseconds encode) {
  JoinTiming timing;
  timing.decode_ns = base::to_ns_saturating(decode);
  timing.user_ns = base::to_ns_saturating(user);
  timing.encode_ns = base::to_ns_saturating(encode);
  return timing;
}

}  // namespace tavrel::wire
