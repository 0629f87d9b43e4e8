// The timing fold of the service adapters.
#include "env/server/internal/timing_fold.h"

#include "base/saturating_time.h"

namespace tavrel::env {

wire::JoinTiming fold_timing(std::uint64_t decode_ns, std::uint64_t user_ns, std::uint64_t encode_ns,
                             const wire::JoinTiming& phases) {
  const std::uint64_t backend_conversion = base::saturating_add_ns(phases.decode_ns, phases.encode_ns);
  wire::JoinTiming folded;
  folded.decode_ns = decode_ns;
  folded.user_ns = user_ns;
  folded.encode_ns = encode_ns;
  // When the backend's own conversion time exceeds the whole user time its
  // numbers cannot be nested in ours; moving them would underflow user time,
  // so the measurements are kept as they are.
  if (user_ns >= backend_conversion) {
    folded.decode_ns = base::saturating_add_ns(decode_ns, phases.decode_ns);
    folded.encode_ns = base::saturating_add_ns(encode_ns, phases.encode_ns);
    folded.user_ns = user_ns - backend_conversion;
  }
  folded.lane_skew_ns = phases.lane_skew_ns;
  return folded;
}

void finish_timing(ServedEnv& served, std::uint64_t decode_ns, std::uint64_t user_ns,
                   std::chrono::steady_clock::time_point post_processing_start,
                   const base::Clock& clock) {
  const std::uint64_t encode_ns = base::elapsed_ns_between(post_processing_start, clock.monotonic_now());
  wire::JoinTiming& phases = served.backend->phase_timings();
  served.response_timing = fold_timing(decode_ns, user_ns, encode_ns, phases);
  phases = wire::JoinTiming{};
}

}  // namespace tavrel::env
