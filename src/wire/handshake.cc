// Handshake contents.
#include "wire/handshake.h"

#include <fmt/format.h>

#include "base/unicode_trim.h"
#include "wire/peer_info.h"

namespace tavrel::wire {

// Compares a peer's generation and edition with this build's constants and assembles the base of a
// Handshake request. The edition check and the announced list both read
// kSupportedWorkflowEditions, so a change there reaches both. This assertion stops the build when
// the edition literal and the base library's build text drift apart.
static_assert(kWorkflowEdition == base::kBuild, "the workflow edition is the build text");

bool is_wire_protocol(std::string_view generation) {
  return base::trim_unicode_whitespace(generation) == kProtocolGeneration;
}

bool is_supported_edition(std::string_view edition) {
  const std::string_view trimmed = base::trim_unicode_whitespace(edition);
  // The whole text has to match: "2026.06" alone fails against "2026.06-0.1.0-rc.8".
  for (std::string_view supported : kSupportedWorkflowEditions) {
    if (trimmed == supported) return true;
  }
  return false;
}

std::vector<std::string> supported_editions() {
  return {kSupportedWorkflowEditions.begin(), kSupportedWorkflowEditions.end()};
}

std::string fmt_protocol_mismatch(std::string_view peer_generation) {
  return fmt::format("protocol generation {} not compatible with server {}", peer_generation,
                     kProtocolGeneration);
}

core_pb::StringMap capabilities_map(std::span<const std::string> names) {
  core_pb::StringMap map;
  // insert_or_assign makes a repeated name harmless, so {"a", "a"} gives one entry.
  for (const std::string& name : names) map.insert_or_assign(name, "true");
  return map;
}

core_pb::HandshakeRequest handshake_request_base(std::string_view component,
                                                 std::span<const std::string> capabilities) {
  core_pb::HandshakeRequest base;
  base.protocol_generation = std::string(kProtocolGeneration);
  base.peer_info = local_peer_info(component);
  base.capabilities = capabilities_map(capabilities);
  base.supported_workflow_editions = supported_editions();
  return base;
}

}  // namespace tavrel::wire
