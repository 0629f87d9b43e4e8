// Bounded rendering of a model Join reply's kind.
#include "model/client/internal/model_reply_kind_debug.h"

#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrel::model {
namespace {

namespace reply_pb = wire::model_pb;

template <class K>
constexpr std::string_view model_reply_variant_name() {
  if constexpr (std::is_same_v<K, reply_pb::ResolveAdapterResponse>) return "ResolveAdapter";
  if constexpr (std::is_same_v<K, reply_pb::PredictResponse>) return "Predict";
  if constexpr (std::is_same_v<K, reply_pb::ReleaseAdapterResponse>) return "ReleaseAdapter";
  if constexpr (std::is_same_v<K, reply_pb::CloseParticipantResponse>) return "Close";
  if constexpr (std::is_same_v<K, reply_pb::GroupedPredictResponse>) return "GroupedPredict";
  if constexpr (std::is_same_v<K, reply_pb::ResetAdapterResponse>) return "ResetAdapter";
  if constexpr (std::is_same_v<K, reply_pb::ModelError>) return "Error";
  return "";
}

void bound_model_reply_text(std::string& text) {
  if (text.size() <= kModelReplyKindDebugLimit) return;
  const std::size_t full = text.size();
  std::size_t cut = kModelReplyKindDebugLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(full) + " bytes)";
}

}  // namespace

std::string model_reply_kind_debug(const wire::model_pb::JoinResponse& reply) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, std::monostate>) {
          return "None";
        } else {
          std::string message;
          reply_pb::append_debug(message, kind);
          bound_model_reply_text(message);
          std::string out = "Some(";
          out += model_reply_variant_name<K>();
          out += '(';
          out += message;
          out += "))";
          return out;
        }
      },
      reply.kind);
}

}  // namespace tavrel::model
