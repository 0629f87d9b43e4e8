// The timing fold: how the reset, step and render adapters turn their own
// measurements and the backend's phase timings into the response timing of
// the reply.
//
// A backend may do conversion work of its own inside its call (a Python
// backend converts values under the interpreter lock). That work is
// measured by the backend and moved from user time to decode and encode
// time, so the reply shows the time the environment itself took as user time.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "env/server/internal/served_env.h"
#include "wire/join_timing.h"

namespace tavrel::env {

// The response timing of one successful operation, from the adapter's
// measured decode, user and encode nanoseconds and the backend's phase
// timings `phases` (P). With s = P.decode_ns + P.encode_ns (saturating):
// when user_ns >= s, decode gains P.decode_ns, encode gains P.encode_ns (both
// saturating) and user loses s; otherwise all three stay as measured.
// lane_skew_ns is P's, present or absent as it is; every other field zero.
wire::JoinTiming fold_timing(std::uint64_t decode_ns, std::uint64_t user_ns, std::uint64_t encode_ns,
                             const wire::JoinTiming& phases);

// Applied by an adapter once its operation has succeeded and the reply is
// assembled: encode_ns is the time since `post_processing_start` on the
// monotonic clock of `clock` (saturating, 0 if the clock reads earlier);
// served.response_timing becomes fold_timing of the measurements and the
// backend's phase timings, which are then cleared. Render has no decode
// phase and passes 0.
void finish_timing(ServedEnv& served, std::uint64_t decode_ns, std::uint64_t user_ns,
                   std::chrono::steady_clock::time_point post_processing_start,
                   const base::Clock& clock = base::system_clock());

}  // namespace tavrel::env
