// The client-side request checks.
#include "model/client/model_request_checks.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace tavrel::model {
namespace {

// Checks a request for the fields it must carry before it is sent, and returns the first failure
// found as a decode error. The predict check first requires a context, hands it to the shared
// context check, and only then looks at the episode list.
std::unexpected<wire::WireError> request_refused(std::string text) {
  return std::unexpected(wire::WireError::protocol(wire::ProtocolError::decode(std::move(text))));
}

}  // namespace

std::expected<void, wire::WireError> check_adapter_context(const wire::model_pb::AdapterContext& context) {
  if (context.env_id.empty()) return request_refused("model env_id is empty");
  if (context.request_id.empty()) return request_refused("model request_id is empty");
  return {};
}

std::expected<void, wire::WireError> validate_predict_request_client(const wire::model_pb::PredictRequest& request) {
  if (!request.context) return request_refused("predict missing adapter context");
  if (auto checked = check_adapter_context(*request.context); !checked) return checked;
  if (request.episode_info.empty()) return request_refused("model predict must include at least one episode_id");
  // The set holds views into the request's own strings, which stay put because the request is
  // const here.
  std::unordered_set<std::string_view> seen;
  seen.reserve(request.episode_info.size());
  for (std::size_t i = 0; i < request.episode_info.size(); ++i) {
    const std::string& id = request.episode_info[i].episode_id;
    if (id.empty()) return request_refused("model predict episode_info[" + std::to_string(i) + "].episode_id is empty");
    // Only non-empty ids get this far, so two blank ids are reported as empty, not as duplicates.
    if (!seen.insert(id).second) return request_refused("model predict has duplicate episode_id " + id);
  }
  return {};
}

}  // namespace tavrel::model
