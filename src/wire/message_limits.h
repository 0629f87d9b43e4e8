// Single-message limits of the gRPC adaptors and client calls.
//
// The project checks message lengths itself, against these limits, so that
// an oversized message is refused with the system's own status text
// (grpc_status.h). gRPC core is therefore configured with a larger limit of
// its own (`core_message_limit`); only messages beyond that stay gRPC core's
// to refuse.
#pragma once

#include <climits>
#include <cstddef>
#include <optional>

#include "wire/grpc_status.h"

namespace tavrel::wire {

struct MessageLimits {
  // The largest message accepted from the peer; unset means 4 MiB.
  std::optional<std::size_t> max_decoding;
  // The largest message sent to the peer; unset means no limit.
  std::optional<std::size_t> max_encoding;

  std::size_t decoding_limit() const { return max_decoding.value_or(kDefaultMaxDecodingMessageSize); }
  bool encoding_allows(std::size_t length) const { return !max_encoding || length <= *max_encoding; }

  // Both at kMaxMessageSize, as every server and client of the system uses.
  static MessageLimits system() { return {kMaxMessageSize, kMaxMessageSize}; }
};

// The limit given to gRPC core for a project limit of `limit` bytes: twice
// it, at most INT_MAX (gRPC's own ceiling), at least 1. Messages between the
// two are received whole and then refused with the project's status; larger
// ones are refused by gRPC core (status 8 RESOURCE_EXHAUSTED, its own text).
constexpr int core_message_limit(std::size_t limit) {
  constexpr auto kCeiling = static_cast<std::size_t>(INT_MAX);
  std::size_t doubled = limit > kCeiling / 2 ? kCeiling : limit * 2;
  return static_cast<int>(doubled < 1 ? 1 : doubled);
}

}  // namespace tavrel::wire
