// Byte counts of reply payloads.
#include "env/server/internal/payload_bytes.h"

#include <limits>
#include <type_traits>
#include <variant>

namespace tavrel::env {

namespace env_pb = wire::env_pb;
namespace spaces_pb = wire::spaces_pb;

namespace {

// Byte counts cannot realistically overflow 64 bits, but a count must never
// wrap into a small number.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Comparing a with max - b avoids doing the addition that could wrap. For a = max - 1 and b = 2,
  // a exceeds max - 2 and the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t payload_byte_len(const std::optional<spaces_pb::SpaceValue>& value) {
  if (!value) return 0;
  std::uint64_t total = 0;
  // Empty leaves add nothing, so leaves of 3, 0 and 2 bytes give 5.
  for (const auto& leaf : value->leaves) total = add_saturating(total, leaf.size());
  return total;
}

namespace {

std::uint64_t infos_len(const std::optional<spaces_pb::MetaMap>& infos) {
  return infos ? spaces_pb::meta_map_encoded_len(1, infos->entries) : 0;
}

}  // namespace

std::uint64_t response_payload_bytes(const env_pb::JoinResponse& response) {
  return std::visit(
      [](const auto& kind) -> std::uint64_t {
        using K = std::decay_t<decltype(kind)>;
        // The branches are chosen at compile time for each alternative of the variant, so a branch
        // may name members that other reply kinds lack.
        if constexpr (std::is_same_v<K, env_pb::ResetResponse> || std::is_same_v<K, env_pb::StepResponse>) {
          return add_saturating(payload_byte_len(kind.observation), infos_len(kind.infos));
        } else if constexpr (std::is_same_v<K, env_pb::RenderResponse>) {
          return kind.frame ? kind.frame->size() : 0;
        } else if constexpr (std::is_same_v<K, env_pb::EnvError>) {
          return add_saturating(kind.message.size(), kind.debug_info.size());
        } else {
          // A kind added to the variant without a branch of its own would land here and count 0
          // without a compile error.
          return 0;
        }
      },
      response.kind);
}

}  // namespace tavrel::env
