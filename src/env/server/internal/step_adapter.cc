// The step adapter.
#include "env/server/internal/step_adapter.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "env/env_count_errors.h"
#include "env/server/internal/conformance.h"
#include "env/server/internal/timing_fold.h"
#include "env/vector_env_error.h"
#include "wire/info_map.h"
#include "wire/leaf_codec.h"

namespace tavrel::env {

namespace {

using wire::env_pb::StepRequest;
using wire::env_pb::StepResponse;

wire::EnvError codec_error(wire::ErrorCode code, bool recoverable, const wire::ProtocolError& error) {
  return wire::EnvError{code, error.message(), recoverable, std::nullopt};
}

// std::vector<bool> has no array of bytes to hand over, so each lane's flag is written to a byte
// of its own: {true, false} becomes the bytes 1, 0.
base::SharedBytes mask_bytes(const std::vector<bool>& flags) {
  std::vector<std::byte> bytes(flags.size());
  for (std::size_t lane = 0; lane < flags.size(); ++lane) bytes[lane] = flags[lane] ? std::byte{1} : std::byte{0};
  return base::SharedBytes::from_vector(std::move(bytes));
}

// The first per-lane list of `step` whose length is not `lanes`, in the
// order the client is told about it.
std::optional<wire::EnvError> length_error(const VectorStep& step, std::uint64_t lanes) {
  if (auto error = count_mismatch_error(step.observations.size(), lanes, kObservationsLabel)) return error;
  if (auto error = count_mismatch_error(step.terminated.size(), lanes, kTerminatedLabel)) return error;
  if (auto error = count_mismatch_error(step.truncated.size(), lanes, kTruncatedLabel)) return error;
  // The last check's result is returned as it is, so nullopt means that all four lists have
  // `lanes` entries.
  return count_mismatch_error(step.rewards.size(), lanes, kRewardsLabel);
}

}  // namespace

// The request is taken by value so that it lives in the coroutine's own frame; `served` and
// `clock` are plain references that must stay valid across the suspension in the backend step.
asio::awaitable<AdapterResult<StepResponse>> step_service(ServedEnv& served, StepRequest request,
                                                          const base::Clock& clock) {
  // Cleared before anything can fail, so an early return leaves no timing of the previous
  // operation for take_response_timing to hand out.
  served.response_timing = wire::JoinTiming{};
  const auto start = clock.monotonic_now();
  VectorEnv& backend = *served.backend;
  // Read once before the step, so the decoding, the action count and the result lengths are all
  // held against the same N.
  const std::uint64_t lanes = backend.num_envs();

  auto decoded = wire::decode_space_value(request.action, backend.action_space(), lanes);
  if (!decoded) co_return std::unexpected(codec_error(wire::ErrorCode::InvalidAction, true, decoded.error()));
  std::vector<spaces::ValueTree> actions = std::move(*decoded);
  if (auto error = action_count_error(actions.size(), lanes)) co_return std::unexpected(std::move(*error));

  // One list serves both conformance passes, which puts action warnings ahead of observation
  // warnings; an early return discards it with the coroutine.
  std::vector<ConformanceWarning> warnings;
  for (const spaces::ValueTree& action : actions) {
    if (auto checked = conformance_check(served, action, kActionLabel, warnings); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }

  // A single clock reading ends the decode span and starts the backend span, so no time is lost
  // between them or counted twice.
  const auto backend_start = clock.monotonic_now();
  const std::uint64_t decode_ns = base::elapsed_ns_between(start, backend_start);
  // The actions are moved into the backend here and must not be read afterwards.
  BackendResult<VectorStep> result =
      co_await backend.step(std::move(actions), backend_timeout_ms(request.timeout_ms));
  if (!result) co_return std::unexpected(space_error_to_env_error(result.error()));
  VectorStep& step = *result;

  const auto post_start = clock.monotonic_now();
  const std::uint64_t user_ns = base::elapsed_ns_between(backend_start, post_start);

  // Has to come before the reply is built: mask_bytes takes its size from the list it is given, so
  // a short list would yield a mask with too few lanes.
  if (auto error = length_error(step, lanes)) co_return std::unexpected(std::move(*error));
  for (const spaces::ValueTree& observation : step.observations) {
    if (auto checked = conformance_check(served, observation, kObservationLabel, warnings); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  // Must precede infos_to_wire below, or the infos would be converted without this call's
  // warnings.
  add_conformance_warnings(step.infos, std::move(warnings));

  auto encoded = wire::encode_space_value(step.observations, backend.observation_space());
  if (!encoded) co_return std::unexpected(codec_error(wire::ErrorCode::Internal, false, encoded.error()));

  StepResponse reply;
  reply.observation = std::move(*encoded);
  reply.rewards = std::move(step.rewards);
  reply.terminated_mask = mask_bytes(step.terminated);
  reply.truncated_mask = mask_bytes(step.truncated);
  if (step.infos) reply.infos = wire::spaces_pb::MetaMap{wire::infos_to_wire(*step.infos)};
  reply.completed_episodes = episode_records_to_wire(step.completed_episodes);

  // Comes last because the encode span opened at post_start closes here; moved further up, it
  // would miss part of the work of building the reply.
  finish_timing(served, decode_ns, user_ns, post_start, clock);
  co_return reply;
}

}  // namespace tavrel::env
