// Client token attachment, server token extraction and comparison.
#include "wire/token.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavrel::wire {
namespace {

// Carries the endpoint token through a call: the client side validates it and puts it in the
// metadata, the server side reads it back and compares it with the configured one. Sending refuses
// a bad byte with an error, while reading turns a bad or absent value into the empty text, which
// then fails against any non-empty configured token. check_token joins reading and comparing for
// services that hold owned metadata.
bool is_sendable_byte(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

// Wider than the sending rule by the tab, so a value with a tab from another client is still
// compared. The parameter is unsigned because a plain char may be negative for bytes from 0x80 up.
bool is_presentable_byte(unsigned char byte) {
  return byte == '\t' || (byte >= 32 && byte <= 126);
}

}  // namespace

std::expected<void, EndpointError> request_with_token(grpc::ClientContext& context,
                                                      std::string_view token) {
  if (token.empty()) return {};
  // Must run before AddMetadata, which is what keeps a refused token out of the context.
  if (!std::all_of(token.begin(), token.end(),
                   [](char c) { return is_sendable_byte(static_cast<unsigned char>(c)); })) {
    return std::unexpected(EndpointError::of(EndpointErrorKind::InvalidToken));
  }
  context.AddMetadata(std::string(kTokenMetadataKey), std::string(token));
  return {};
}

std::expected<GrpcMetadata, WireError> token_metadata(std::string_view token) {
  GrpcMetadata metadata;
  if (token.empty()) return metadata;
  if (!std::all_of(token.begin(), token.end(),
                   [](char c) { return is_sendable_byte(static_cast<unsigned char>(c)); })) {
    // The token error is carried as text inside a transport error, since callers of this form
    // handle WireError, not EndpointError.
    return std::unexpected(WireError::transport(
        TransportError::InvalidAddress{EndpointError::of(EndpointErrorKind::InvalidToken).message()}));
  }
  metadata.emplace(std::string(kTokenMetadataKey), std::string(token));
  return metadata;
}

std::string presented_token(
    const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata) {
  // Built with an explicit length because a string_view does not promise a terminating zero.
  const auto entry = client_metadata.find(
      grpc::string_ref(kTokenMetadataKey.data(), kTokenMetadataKey.size()));
  if (entry == client_metadata.end()) return {};
  const grpc::string_ref value = entry->second;
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return is_presentable_byte(static_cast<unsigned char>(c)); })) {
    return {};
  }
  // Copies the bytes, as the string_ref merely points into the call's metadata and the result may
  // outlive it.
  return std::string(value.data(), value.size());
}

std::string presented_token(const grpc::CallbackServerContext& context) {
  return presented_token(context.client_metadata());
}

std::string presented_token(const GrpcMetadata& metadata) {
  const auto entry = metadata.find(std::string(kTokenMetadataKey));
  if (entry == metadata.end()) return {};
  const std::string& value = entry->second;
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return is_presentable_byte(static_cast<unsigned char>(c)); })) {
    return {};
  }
  return value;
}

std::expected<void, GrpcStatus> check_token(std::string_view configured, const GrpcMetadata& metadata,
                                            std::string_view refusal) {
  // With no token configured this passes whatever the metadata holds, even a malformed value that
  // was read as empty.
  if (token_matches(configured, presented_token(metadata))) return {};
  return std::unexpected(GrpcStatus{GrpcCode::Unauthenticated, std::string(refusal), {}});
}

bool token_matches(std::string_view configured, std::string_view presented) {
  // Has to come before the length test, which would otherwise refuse a call that presents a token
  // to a server without one.
  if (configured.empty()) return true;
  // Also keeps presented[i] within range in the loop below.
  if (configured.size() != presented.size()) return false;
  // The accumulator is volatile so the compiler cannot turn the loop into an
  // early-exit comparison.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < configured.size(); ++i) {
    // XOR gives 0 for equal bytes, and OR keeps any bit once set: 'a' against 'c' is 0x61 ^ 0x63 =
    // 0x02, and later matching bytes cannot clear it.
    difference = difference | static_cast<std::uint8_t>(static_cast<unsigned char>(configured[i]) ^
                                                        static_cast<unsigned char>(presented[i]));
  }
  return difference == 0;
}

}  // namespace tavrel::wire
