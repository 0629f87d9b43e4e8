// Timing of Join replies: how long a backend operation spent in its phases,
// as the servers put it into the timing fields of a reply.
//
// All values are unsigned 64-bit nanoseconds that saturate instead of
// wrapping; 0 means "not measured" and leaves the reply field absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrel::wire {

// The phases of the last backend operation.
struct JoinTiming {
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  // Present exactly when the backend measured one (0 included).
  std::optional<std::uint64_t> lane_skew_ns;
  friend bool operator==(const JoinTiming&, const JoinTiming&) = default;
};

// Nanoseconds from `start` to now on the steady clock; 0 when now is not
// after `start`, the largest value when it does not fit.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start);

// A record with decode, user and encode set to the three durations in whole
// nanoseconds (negative durations as 0) and every other field zero or absent.
// A phase that did not happen is passed as zero.
JoinTiming join_timing_from_durations(std::chrono::nanoseconds decode, std::chrono::nanoseconds user,
                                      std::chrono::nanoseconds encode);

}  // namespace tavrel::wire
