// The records of one predict: the validated request that every predict of
// the engine receives (from the model service or the local run) and the
// engine's answer, with the two operations that read the request's lanes.
//
// Failures are ServiceError values: validation fails only with Internal,
// the observation reads only with Model (never recoverable). Texts:
//   validation:  "model request missing adapter context"
//                "model env_id is empty"
//                "model request_id is empty"
//                "model predict must include at least one episode_id"
//                "model predict episode_info[{i}].episode_id is empty"
//                "model predict has duplicate episode_id {id}"
//   observation: "observation absent; a predict request must carry an observation"   (check)
//                "observation absent; cannot decode lanes (check is_some() first)"    (decode)
//                "observation missing env contract; cannot decode"
//                "env contract missing observation space"
//                the display text of the leaf codec's ProtocolError                   (decode)
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_bytes.h"
#include "spaces/value_tree.h"
#include "wire/contract_conversion.h"
#include "wire/model_pb.h"
#include "wire/service_error.h"

namespace tavrel::model {

struct ValidatedPredictRequest {
  std::string session_id;  // may be empty
  std::string env_id;
  std::string request_id;
  std::vector<wire::model_pb::EpisodeInfo> episodes;  // one per lane, in lane order
  // The leaf blobs of all lanes, sharing the received buffer; absent when
  // the request carried no observation.
  std::optional<std::vector<base::SharedBytes>> observation;
  std::uint64_t lanes = 0;  // episodes.size()
  // Empty after validation; the predict preparation sets it from the route.
  std::shared_ptr<const wire::EnvContract> route_spec;
};

struct PredictOutput {
  std::vector<spaces::ValueTree> actions;  // one per lane, in lane order
  // Further frames of action chunks, each one action per lane.
  std::vector<std::vector<spaces::ValueTree>> replay_frames;
};

// Consumes `request`. Checks, in this order, stopping at the first failure:
// the context is present, env_id and request_id are not empty, there is at
// least one episode, and for each episode in order its id is not empty and
// not seen before (exact text). The session id, the observation (absent
// travels on as absent) and the seeds are not looked at. On success `lanes`
// is the episode count and `route_spec` is empty.
std::expected<ValidatedPredictRequest, wire::ServiceError> validate_predict_request(
    wire::model_pb::PredictRequest request);

// Whether the request can be decoded: an observation, a route spec and an
// observation space in it. Reads only.
std::expected<void, wire::ServiceError> check_lane_observation(const ValidatedPredictRequest& request);

// One value per lane, in lane order, decoded under the route spec's
// observation space for `lanes` lanes. The blobs are taken as new references
// to the received buffer: Box lanes come back as views into it, not copies.
std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> decode_lane_observation(
    const ValidatedPredictRequest& request);

}  // namespace tavrel::model
