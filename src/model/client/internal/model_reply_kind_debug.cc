// Bounded rendering of a model Join reply's kind.
#include "model/client/internal/model_reply_kind_debug.h"

#include <string_view>
#include <type_traits>

#include "wire/reply_kind_debug.h"

namespace tavrel::model {

// Supplies only the variant names; wire::reply_kind_debug_of builds the text around them. The
// lambda chooses by the type of the message and does not read its contents.
std::string model_reply_kind_debug(const wire::model_pb::JoinResponse& reply) {
  namespace reply_pb = wire::model_pb;
  return wire::reply_kind_debug_of(reply.kind, [](const auto& message) -> std::string_view {
    using K = std::decay_t<decltype(message)>;
    // decay_t has removed const and the reference from the type; without that none of these
    // comparisons would match.
    if constexpr (std::is_same_v<K, reply_pb::ResolveAdapterResponse>) return "ResolveAdapter";
    if constexpr (std::is_same_v<K, reply_pb::PredictResponse>) return "Predict";
    if constexpr (std::is_same_v<K, reply_pb::ReleaseAdapterResponse>) return "ReleaseAdapter";
    if constexpr (std::is_same_v<K, reply_pb::CloseParticipantResponse>) return "Close";
    if constexpr (std::is_same_v<K, reply_pb::GroupedPredictResponse>) return "GroupedPredict";
    if constexpr (std::is_same_v<K, reply_pb::ResetAdapterResponse>) return "ResetAdapter";
    if constexpr (std::is_same_v<K, reply_pb::ModelError>) return "Error";
    // A type not listed above compiles and gets an empty name, so a new reply kind needs its own
    // line here.
    return "";
  });
}

}  // namespace tavrel::model
