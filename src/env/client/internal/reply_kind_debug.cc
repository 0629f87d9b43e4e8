// Bounded rendering of a Join reply's kind.
#include "env/client/internal/reply_kind_debug.h"

#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrel::env {
namespace {

namespace env_pb = wire::env_pb;

template <class K>
constexpr std::string_view variant_name() {
  if constexpr (std::is_same_v<K, env_pb::ResetResponse>) return "Reset";
  if constexpr (std::is_same_v<K, env_pb::StepResponse>) return "Step";
  if constexpr (std::is_same_v<K, env_pb::RenderResponse>) return "Render";
  if constexpr (std::is_same_v<K, env_pb::CloseEnvsResponse>) return "Close";
  if constexpr (std::is_same_v<K, env_pb::ConfigureEnvResponse>) return "Configure";
  if constexpr (std::is_same_v<K, env_pb::EnvError>) return "Error";
  return "";
}

// Cuts `text` to the limit without splitting a UTF-8 sequence.
void bound(std::string& text) {
  if (text.size() <= kReplyKindDebugLimit) return;
  const std::size_t full = text.size();
  std::size_t cut = kReplyKindDebugLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(full) + " bytes)";
}

}  // namespace

std::string reply_kind_debug(const wire::env_pb::JoinResponse& reply) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, std::monostate>) {
          return "None";
        } else {
          std::string message;
          env_pb::append_debug(message, kind);
          bound(message);
          std::string out = "Some(";
          out += variant_name<K>();
          out += '(';
          out += message;
          out += "))";
          return out;
        }
      },
      reply.kind);
}

}  // namespace tavrel::env
