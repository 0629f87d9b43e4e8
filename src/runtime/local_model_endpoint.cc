// The model endpoint of a local run.
#include "runtime/local_model_endpoint.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "runtime/endpoint_errors.h"
#include "wire/leaf_codec.h"
#include "wire/predict_checks.h"

namespace tavrel::runtime {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Serves predictions and adapter resets by calling a model engine in the same process. predict and
// predict_inline share prepare, which validates the request and sets its context aside, and
// finish, which encodes the engine's output and fills in the timings; only the engine call between
// them differs. finish dereferences the contract's action space without a check, so it may run
// only after prepare has succeeded.
std::uint64_t local_elapsed_ns(SteadyTime since) {
  return base::elapsed_ns_between(since, std::chrono::steady_clock::now());
}

wire::ServiceError local_model_error(std::string message) {
  return wire::ServiceError::model(wire::ServiceModelError{.message = std::move(message), .is_recoverable = false});
}

// Each failure this endpoint returns passes through here, so they all carry the same component
// name.
RuntimeError local_model_failure(wire::ServiceError error) {
  return wrap_error_with_context(std::string(kLocalModelComponent), false, std::move(error));
}

// The first frame's checks and every frame's encoding: one SpaceValue per
// frame, the current one first.
std::expected<std::vector<wire::spaces_pb::SpaceValue>, wire::ServiceError> encode_local_frames(
    const model::PredictOutput& output, const spaces::SpaceSpec& action_space, std::uint64_t num_envs) {
  // The count is checked before the values: 3 actions for 4 lanes is reported as a count mismatch,
  // not as a bad value.
  if (output.actions.size() != num_envs) {
    return std::unexpected(
        local_model_error(fmt::format("predict returned {} actions for {} lanes", output.actions.size(), num_envs)));
  }
  if (auto valid = wire::validate_lane_values(action_space, output.actions); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto first = wire::encode_space_value(output.actions, action_space);
  // This encoder has an error type of its own, so its text is rewrapped; the chunk encoder below
  // already yields a ServiceError.
  if (!first) return std::unexpected(local_model_error(first.error().message()));
  auto further = wire::encode_chunk_frames(output.replay_frames, num_envs, action_space);
  if (!further) return std::unexpected(std::move(further.error()));
  std::vector<wire::spaces_pb::SpaceValue> frames;
  // With 3 replay frames the result holds 4 values, and index 0 is the current action.
  frames.reserve(1 + further->size());
  frames.push_back(std::move(*first));
  for (auto& frame : *further) frames.push_back(std::move(frame));
  return frames;
}

}  // namespace

LocalModelEndpoint::LocalModelEndpoint(std::shared_ptr<model::ModelHandler> engine,
                                       std::shared_ptr<const wire::EnvContract> contract, std::uint64_t num_envs)
    : engine_(std::move(engine)), contract_(std::move(contract)), num_envs_(num_envs) {}

std::expected<LocalModelEndpoint::Prepared, RuntimeError> LocalModelEndpoint::prepare(
    wire::model_pb::PredictRequest request) const {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  auto validated = model::validate_predict_request(std::move(request));
  if (!validated) return std::unexpected(local_model_failure(std::move(validated.error())));
  // Also what makes the later dereferences of the contract and its action space valid.
  if (!contract_ || !contract_->action_space) {
    return std::unexpected(local_model_failure(local_model_error("model route contract missing action space")));
  }
  // The engine reads only the env id of the context (its route); the
  // other two only travel back in the reply.
  wire::model_pb::AdapterContext context{
      .session_id = std::move(validated->session_id),
      .env_id = validated->env_id,
      .request_id = std::move(validated->request_id),
  };
  // The engine decodes the observation under the route's contract; a
  // request that reaches it without one cannot be decoded at all.
  validated->route_spec = contract_;
  // Members are initialised in order, so decode_ns is read last and covers all the work above. The
  // env id was copied into the context, not moved, because the engine still reads it from the
  // request.
  return Prepared{
      .request = std::move(*validated),
      .context = std::move(context),
      .started = t0,
      .decode_ns = local_elapsed_ns(t0),
  };
}

std::expected<PredictReply, RuntimeError> LocalModelEndpoint::finish(
    Prepared& prepared, std::expected<model::PredictOutput, wire::ServiceError> output, std::uint64_t user_ns,
    model::ModelHandler& engine, const wire::EnvContract& contract, std::uint64_t num_envs) {
  // Both engine readings come before the error check, so they are taken after a failed prediction
  // as well.
  const std::uint64_t adapter_ns = engine.take_counter();
  const auto held = engine.held_totals();
  if (!output) return std::unexpected(local_model_failure(std::move(output.error())));

  // Started only now, so encode_ns covers the encoding alone.
  const SteadyTime t2 = std::chrono::steady_clock::now();
  auto frames = encode_local_frames(*output, *contract.action_space, num_envs);
  if (!frames) return std::unexpected(local_model_failure(std::move(frames.error())));
  const std::uint64_t encode_ns = local_elapsed_ns(t2);

  PredictReply reply;
  reply.response.actions = std::move(*frames);
  reply.response.context = std::move(prepared.context);
  reply.timing.decode_ns = prepared.decode_ns;
  reply.timing.user_ns = user_ns;
  reply.timing.encode_ns = encode_ns;
  reply.timing.adapter_ns = adapter_ns;
  // Without totals from the engine the two held fields keep their defaults.
  if (held) {
    // Clamped because a plain cast would wrap: 5'000'000'000 becomes 4'294'967'295 instead of
    // 705'032'704.
    reply.timing.held_episodes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(held->first, std::numeric_limits<std::uint32_t>::max()));
    reply.timing.held_state_bytes = held->second;
  }
  // Set last, so the total also includes validation, encoding and the filling of the reply.
  reply.timing.endpoint_total_ns = local_elapsed_ns(prepared.started);
  return reply;
}

EndpointCall<PredictReply> LocalModelEndpoint::predict(wire::model_pb::PredictRequest request) {
  auto prepared = prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Held by the frame: the engine may outlive the endpoint's caller.
  const std::shared_ptr<model::ModelHandler> engine = engine_;
  // Copied like the engine, so that nothing after the co_await reads a member of the endpoint.
  const std::shared_ptr<const wire::EnvContract> contract = contract_;
  const std::uint64_t num_envs = num_envs_;

  const SteadyTime t1 = std::chrono::steady_clock::now();
  auto operation = engine->predict(std::move(prepared->request));
  auto output = co_await std::move(operation);
  // The elapsed time is an argument, worked out before finish starts, so user_ns spans the engine
  // call but not the encoding.
  co_return finish(*prepared, std::move(output), local_elapsed_ns(t1), *engine, *contract, num_envs);
}

// Passes on the engine's answer. predict_inline does not consult it, so choosing the path is up to
// the caller.
bool LocalModelEndpoint::predicts_inline() const { return engine_->predicts_inline(); }

std::expected<PredictReply, RuntimeError> LocalModelEndpoint::predict_inline(wire::model_pb::PredictRequest request) {
  auto prepared = prepare(std::move(request));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const SteadyTime t1 = std::chrono::steady_clock::now();
  // Nothing suspends here, so the members are used directly, without the copies predict makes.
  auto output = engine_->predict_inline(std::move(prepared->request));
  return finish(*prepared, std::move(output), local_elapsed_ns(t1), *engine_, *contract_, num_envs_);
}

EndpointCall<void> LocalModelEndpoint::reset_adapter(wire::model_pb::ResetAdapterRequest request) {
  // A request without a context is still passed on, with an empty env id.
  std::string env_id = request.context ? std::move(request.context->env_id) : std::string();
  const std::shared_ptr<model::ModelHandler> engine = engine_;
  auto operation = engine->on_episode_end(std::move(env_id), std::move(request.episode_ids));
  auto ended = co_await std::move(operation);
  if (!ended) co_return std::unexpected(local_model_failure(std::move(ended.error())));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace tavrel::runtime
