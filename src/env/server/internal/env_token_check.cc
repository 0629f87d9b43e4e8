// Endpoint-token check of the environment service.
#include "env/server/internal/env_token_check.h"

#include "wire/token.h"

namespace tavrel::env {

// Reduces a call's metadata to one presented token and compares it with the configured one; a
// missing entry and a value with a disallowed byte both become empty text, so the comparison
// cannot tell them apart.
std::string presented_env_token(const wire::GrpcMetadata& metadata) {
  auto entry = metadata.find(std::string(wire::kTokenMetadataKey));
  if (entry == metadata.end()) return {};
  for (unsigned char byte : entry->second) {
    // Tab is 0x09, below the 0x20 limit, so it needs its own exemption.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return entry->second;
}

std::expected<void, wire::GrpcStatus> check_env_token(std::string_view token, const wire::GrpcMetadata& metadata) {
  const std::string presented = presented_env_token(metadata);
  if (wire::token_matches(token, presented)) return {};
  return std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unauthenticated, std::string(kInvalidEnvToken), {}});
}

}  // namespace tavrel::env
