// Request and reply kind labels.
#include "env/join_kind_labels.h"

#include <type_traits>
#include <variant>

namespace tavrel::env {

// The active alternative of a Join message is mapped to a short fixed text. Requests are told
// apart by variant index, so the cases must follow the order of the alternatives in JoinRequest,
// whereas replies are matched by type and do not depend on order. The returned views point to
// string literals and outlive the message.
std::string_view request_kind_label(const wire::env_pb::JoinRequest& request) {
  switch (request.kind.index()) {
    case 1:
      return "reset";
    case 2:
      return "step";
    case 3:
      return "render";
    case 4:
      return "close";
    case 5:
      return "configure";
    // Index 0 lands here, as does any index without a case of its own.
    default:
      return "empty";
  }
}

std::string_view response_kind_label(const wire::env_pb::JoinResponse& response) {
  namespace env_pb = wire::env_pb;
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, env_pb::ResetResponse>) return "reset_ok";
        if constexpr (std::is_same_v<K, env_pb::StepResponse>) return "step_ok";
        if constexpr (std::is_same_v<K, env_pb::RenderResponse>) return "render_ok";
        if constexpr (std::is_same_v<K, env_pb::CloseEnvsResponse>) return "close_ok";
        if constexpr (std::is_same_v<K, env_pb::ConfigureEnvResponse>) return "configure_ok";
        if constexpr (std::is_same_v<K, env_pb::EnvError>) return "error";
        // A reply alternative not named above still compiles and is labelled "empty".
        return "empty";
      },
      response.kind);
}

}  // namespace tavrel::env
