// The statefulness probe: before a route with more than one lane is stored,
// the model is asked the same question around a different one, to find out
// whether it keeps hidden state between predict calls (one shared model
// would then mix the lanes' histories).
//
// Five predicts, in this order: A, A (their difference is the model's own
// noise), A, B, A. The third and fifth answers must agree within the larger
// of 8 times the noise and 1e-6; answers 1 and 2 that cannot be compared
// make the model pass.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "adapters/adapter_value.h"
#include "model/engine/model_worker.h"
#include "model/engine/served_route.h"
#include "wire/service_error.h"

namespace tavrel::model::internal {

inline constexpr std::uint64_t kProbeSeedA = 0x5EED000A;
inline constexpr std::uint64_t kProbeSeedB = 0x5EED000B;
inline constexpr std::string_view kProbeEpisodeA = "probe-a";
inline constexpr std::string_view kProbeEpisodeB = "probe-b";
inline constexpr double kProbeNoiseFactor = 8.0;
inline constexpr double kProbeDistanceFloor = 1e-6;

// Runs on a blocking thread: calls the worker's predict five times. Fails
// with the first failing sample or predict unchanged, or with Model (not
// recoverable) "this model carries internal state across predict() calls,
// ..." when answers 3 and 5 differ by more than the threshold.
std::expected<void, wire::ServiceError> probe_statefulness(ModelWorker& worker, const ServedRoute& route);

// One probe input: the observation space sampled from `seed`, mapped over
// `keys` and assembled through the plan with a throw-away episode state.
// Fails with Internal "probe sample failed: {}" when the space cannot be
// sampled, with Model (not recoverable) and the adapters' text when the map
// or the input cannot be built.
std::expected<adapters::Value, wire::ServiceError> probe_sample(const ServedRoute& route,
                                                                const std::set<std::string>& keys,
                                                                std::uint64_t seed, std::string_view episode_id);

// The observation keys the plan reads; for a plan with a custom input,
// every key of a Dict observation space, or "." for any other space.
std::set<std::string> probe_observation_keys(const ServedRoute& route);

}  // namespace tavrel::model::internal
