// Bounded rendering of a Join reply's kind.
#include "env/client/internal/reply_kind_debug.h"

#include <string_view>
#include <type_traits>

#include "wire/reply_kind_debug.h"

namespace tavrel::env {

std::string reply_kind_debug(const wire::env_pb::JoinResponse& reply) {
  namespace env_pb = wire::env_pb;
  return wire::reply_kind_debug_of(reply.kind, [](const auto& message) -> std::string_view {
    using K = std::decay_t<decltype(message)>;
    if constexpr (std::is_same_v<K, env_pb::ResetResponse>) return "Reset";
    if constexpr (std::is_same_v<K, env_pb::StepResponse>) return "Step";
    if constexpr (std::is_same_v<K, env_pb::RenderResponse>) return "Render";
    if constexpr (std::is_same_v<K, env_pb::CloseEnvsResponse>) return "Close";
    if constexpr (std::is_same_v<K, env_pb::ConfigureEnvResponse>) return "Configure";
    if constexpr (std::is_same_v<K, env_pb::EnvError>) return "Error";
    // A type outside the six above gets an empty name, so a new reply kind compiles without an
    // entry here.
    return "";
  });
}

}  // namespace tavrel::env
