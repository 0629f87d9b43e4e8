#include "model/engine/predict_request.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "wire/leaf_codec.h"

namespace tavrel::model {
namespace {

wire::ServiceError observation_error(std::string text) {
  return wire::ServiceError::model(wire::ServiceModelError{std::move(text), false});
}

// The route spec's observation space, or the Model error that says which
// part is missing.
std::expected<const spaces::SpaceSpec*, wire::ServiceError> observation_space_of(
    const ValidatedPredictRequest& request) {
  if (!request.route_spec) return std::unexpected(observation_error("observation missing env contract; cannot decode"));
  if (!request.route_spec->observation_space) {
    return std::unexpected(observation_error("env contract missing observation space"));
  }
  return &*request.route_spec->observation_space;
}

}  // namespace

std::expected<ValidatedPredictRequest, wire::ServiceError> validate_predict_request(
    wire::model_pb::PredictRequest request) {
  if (!request.context) return std::unexpected(wire::ServiceError::internal("model request missing adapter context"));
  wire::model_pb::AdapterContext& context = *request.context;
  if (context.env_id.empty()) return std::unexpected(wire::ServiceError::internal("model env_id is empty"));
  if (context.request_id.empty()) return std::unexpected(wire::ServiceError::internal("model request_id is empty"));
  if (request.episode_info.empty()) {
    return std::unexpected(wire::ServiceError::internal("model predict must include at least one episode_id"));
  }
  // Views into the entries, which stay in place until the request is moved
  // out below. A few lanes (the usual case, one per predict) are compared
  // with the ones before them, which builds no set; either way the first
  // entry that repeats an earlier one is the one reported.
  const std::size_t count = request.episode_info.size();
  constexpr std::size_t kPairwiseLanes = 16;
  std::unordered_set<std::string_view> seen;
  if (count > kPairwiseLanes) seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& id = request.episode_info[i].episode_id;
    if (id.empty()) {
      return std::unexpected(
          wire::ServiceError::internal(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    }
    bool repeated = false;
    if (count > kPairwiseLanes) {
      repeated = !seen.insert(id).second;
    } else {
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = request.episode_info[j].episode_id == id;
    }
    if (repeated) {
      return std::unexpected(wire::ServiceError::internal(fmt::format("model predict has duplicate episode_id {}", id)));
    }
  }
  seen.clear();

  ValidatedPredictRequest out;
  out.session_id = std::move(context.session_id);
  out.env_id = std::move(context.env_id);
  out.request_id = std::move(context.request_id);
  out.lanes = request.episode_info.size();
  out.episodes = std::move(request.episode_info);
  if (request.observation) out.observation = std::move(request.observation->leaves);
  return out;
}

std::expected<void, wire::ServiceError> check_lane_observation(const ValidatedPredictRequest& request) {
  if (!request.observation) {
    return std::unexpected(observation_error("observation absent; a predict request must carry an observation"));
  }
  auto space = observation_space_of(request);
  if (!space) return std::unexpected(std::move(space.error()));
  return {};
}

std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> decode_lane_observation(
    const ValidatedPredictRequest& request) {
  if (!request.observation) {
    return std::unexpected(observation_error("observation absent; cannot decode lanes (check is_some() first)"));
  }
  auto space = observation_space_of(request);
  if (!space) return std::unexpected(std::move(space.error()));
  // Copies of SharedBytes are new references to the same buffer.
  const wire::spaces_pb::SpaceValue value{*request.observation};
  auto lanes = wire::decode_space_value(value, **space, request.lanes);
  if (!lanes) return std::unexpected(observation_error(lanes.error().message()));
  return std::move(*lanes);
}

}  // namespace tavrel::model
