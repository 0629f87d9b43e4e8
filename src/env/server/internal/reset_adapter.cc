// The reset adapters.
#include "env/server/internal/reset_adapter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "env/env_count_errors.h"
#include "env/server/internal/conformance.h"
#include "env/server/internal/saturate_u32_list.h"
#include "env/server/internal/timing_fold.h"
#include "env/vector_env_error.h"
#include "wire/info_map.h"
#include "wire/leaf_codec.h"

namespace tavrel::env {

namespace {

using wire::env_pb::ResetRequest;
using wire::env_pb::ResetResponse;

// The backend's arguments, converted from the wire request.
struct ResetArguments {
  std::vector<std::uint64_t> seeds;
  // Stays unset when the request has no options, which the backend can tell apart from options
  // with no entries.
  std::optional<wire::InfoMap> options;
  std::vector<std::int32_t> env_indices;
  std::int64_t timeout_ms = 0;
};

ResetArguments convert_request(const ResetRequest& request) {
  ResetArguments arguments;
  // The wire message keeps the packed unsigned seeds in signed words; the
  // bits are the client's seed.
  arguments.seeds.reserve(request.seeds.size());
  // The cast works modulo 2^64 and keeps every bit: a stored -1 becomes the seed
  // 18446744073709551615.
  for (std::int64_t seed : request.seeds) arguments.seeds.push_back(static_cast<std::uint64_t>(seed));
  if (request.options) arguments.options = wire::infos_from_wire(request.options->entries);
  arguments.env_indices = saturate_u32_list(request.env_indices);
  arguments.timeout_ms = backend_timeout_ms(request.timeout_ms);
  return arguments;
}

enum class ResetScope { WholeVector, ChosenLanes };

// Shared body of both resets: convert the request, await the backend, then check and encode its
// answer. The request is taken by value and so lives in the coroutine, while served and clock are
// references that must outlive it.
asio::awaitable<AdapterResult<ResetResponse>> run_reset(ServedEnv& served, ResetRequest request,
                                                        ResetScope scope, const base::Clock& clock) {
  // Cleared first, so any failure below leaves an empty timing and not that of an earlier request.
  served.response_timing = wire::JoinTiming{};
  const auto decode_start = clock.monotonic_now();
  ResetArguments arguments = convert_request(request);
  // One reading ends the decode phase and starts the backend phase, so no time is lost or counted
  // twice between them.
  const auto backend_start = clock.monotonic_now();
  const std::uint64_t decode_ns = base::elapsed_ns_between(decode_start, backend_start);

  VectorEnv& backend = *served.backend;
  // Two statements rather than one conditional expression: g++ 12 destroys
  // the result of a co_await inside ?: twice.
  std::optional<BackendResult<VectorReset>> result;
  // The two backend calls order their arguments differently: reset takes the seeds first,
  // reset_subset the lanes. Only one branch runs, so moving the arguments out in both is fine.
  if (scope == ResetScope::WholeVector) {
    result.emplace(co_await backend.reset(std::move(arguments.seeds), std::move(arguments.options),
                                          std::move(arguments.env_indices), arguments.timeout_ms));
  } else {
    result.emplace(co_await backend.reset_subset(std::move(arguments.env_indices),
                                                 std::move(arguments.seeds),
                                                 std::move(arguments.options), arguments.timeout_ms));
  }
  // Both branches fill the optional, so it can be dereferenced here; the inner value tells success
  // from a backend failure.
  if (!*result) co_return std::unexpected(space_error_to_env_error(result->error()));

  const auto post_start = clock.monotonic_now();
  const std::uint64_t user_ns = base::elapsed_ns_between(backend_start, post_start);
  AdapterResult<ResetResponse> reply = encode_reset_observations(served, std::move(**result));
  // An answer that fails its checks or its encoding returns before finish_timing, so no timing is
  // reported for it.
  if (!reply) co_return reply;
  finish_timing(served, decode_ns, user_ns, post_start, clock);
  co_return reply;
}

}  // namespace

asio::awaitable<AdapterResult<ResetResponse>> reset_service(ServedEnv& served, ResetRequest request,
                                                            const base::Clock& clock) {
  // Not a coroutine itself: it hands back the operation of run_reset, which already owns the moved
  // request.
  return run_reset(served, std::move(request), ResetScope::WholeVector, clock);
}

asio::awaitable<AdapterResult<ResetResponse>> reset_subset_service(ServedEnv& served,
                                                                   ResetRequest request,
                                                                   const base::Clock& clock) {
  return run_reset(served, std::move(request), ResetScope::ChosenLanes, clock);
}

// Checks the backend's answer before encoding it: the count first, then each observation, then the
// encoding as a whole. Any failure discards the entire reply, so a client never receives part of
// the lanes.
AdapterResult<ResetResponse> encode_reset_observations(ServedEnv& served, VectorReset reset) {
  const VectorEnv& backend = *served.backend;
  // Three observations from a backend of four lanes stop here, before any of them is inspected.
  if (auto error = count_mismatch_error(reset.observations.size(), backend.num_envs(), kObservationsLabel)) {
    return std::unexpected(std::move(*error));
  }
  std::vector<ConformanceWarning> warnings;
  for (const spaces::ValueTree& observation : reset.observations) {
    // Findings that do not fail the check collect in warnings across all lanes; the first real
    // failure ends the reset and drops those gathered so far.
    if (auto checked = conformance_check(served, observation, kObservationLabel, warnings); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // Must precede the building of reply.infos, which is made from reset.infos; added later, the
  // warnings would not reach the client.
  add_conformance_warnings(reset.infos, std::move(warnings));

  auto encoded = wire::encode_space_value(reset.observations, backend.observation_space());
  if (!encoded) {
    // An observation that cannot be encoded is reported like a runtime error of the backend:
    // Internal and not recoverable.
    return std::unexpected(
        wire::EnvError{wire::ErrorCode::Internal, encoded.error().message(), false, std::nullopt});
  }
  ResetResponse reply;
  reply.observation = std::move(*encoded);
  // Without infos the reply's field stays absent instead of carrying an empty map.
  if (reset.infos) reply.infos = wire::spaces_pb::MetaMap{wire::infos_to_wire(*reset.infos)};
  return reply;
}

}  // namespace tavrel::env
