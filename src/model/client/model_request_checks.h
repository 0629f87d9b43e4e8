// The checks a model client makes of its own requests before it sends
// them. Every failure is the Protocol case with DecodeError and one of the
// texts below.
#pragma once

#include <expected>

#include "wire/model_pb.h"
#include "wire/wire_error.h"

namespace tavrel::model {

// "model env_id is empty", then "model request_id is empty". The session id
// is not looked at.
std::expected<void, wire::WireError> check_adapter_context(const wire::model_pb::AdapterContext& context);

// In order: "predict missing adapter context"; the context's env_id and
// request_id as check_adapter_context; "model predict must include at least
// one episode_id"; then per entry from index 0 "model predict
// episode_info[{i}].episode_id is empty" before "model predict has duplicate
// episode_id {id}", the first failing entry deciding. Seeds and the
// observation are not looked at.
std::expected<void, wire::WireError> validate_predict_request_client(const wire::model_pb::PredictRequest& request);

}  // namespace tavrel::model
