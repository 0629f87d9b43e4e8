// GrpcStatus: the outcome of one gRPC call as the services and their clients
// see it (code, message text, metadata), the request/response envelopes the
// services exchange with the adaptors, and the statuses the adaptors produce
// themselves.
//
// Statuses produced by the services pass through the adaptors unchanged; the
// factories at the end are the only texts this layer writes on its own.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "wire/decode_error.h"

namespace tavrel::wire {

// Request or response metadata: lower-case keys; values of keys ending in
// "-bin" are raw bytes, all others visible ASCII. Owned copies, so a service
// may keep them past the call.
using GrpcMetadata = std::multimap<std::string, std::string>;

// The gRPC status codes by their wire numbers.
enum class GrpcCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct GrpcStatus {
  GrpcCode code = GrpcCode::Ok;
  std::string message;
  // Sent as trailers (or in a trailers-only answer) beside grpc-status.
  GrpcMetadata metadata;

  bool ok() const { return code == GrpcCode::Ok; }
  int code_number() const { return static_cast<int>(code); }
  friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

// What one call of a service receives and answers, besides its status.
template <class T>
struct GrpcRequest {
  GrpcMetadata metadata;
  T message;
};

template <class T>
struct GrpcResponse {
  GrpcMetadata metadata;
  T message;
};

template <class T>
using GrpcResult = std::expected<T, GrpcStatus>;

// The single-message limits of every server and client of the system, both
// directions.
inline constexpr std::size_t kMaxMessageSize = 268'435'456;
// The receive limit of an adaptor whose limit was never set.
inline constexpr std::size_t kDefaultMaxDecodingMessageSize = 4'194'304;

// Conversions at the gRPC C++ boundary. `to_grpc` carries code and message
// only: metadata travels separately through the call's context. Codes
// outside 0..16 become Unknown when read back.
grpc::Status to_grpc(const GrpcStatus& status);
GrpcStatus from_grpc(const grpc::Status& status);

// A copy of `metadata` as received from gRPC C++.
GrpcMetadata copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

// Whether gRPC C++ can send this entry: a non-empty key of 0-9 a-z _ . -
// that is not reserved ("grpc-" or ":" prefixed), and a value of visible
// ASCII (0x20-0x7E; not even tab) unless the key ends in "-bin". gRPC C++ aborts the process on
// an entry it cannot send, so nothing else may reach it.
bool is_sendable_metadata(std::string_view key, std::string_view value);

// Statuses of this layer (none reaches a service):
// 12, no message: the path names no method of the service.
GrpcStatus unimplemented_method_status();
// 13 "Missing request message.": a unary request body ended before any message.
GrpcStatus missing_request_message_status();
// 13 "Missing response message.": a unary reply ended OK without a message.
GrpcStatus missing_response_message_status();
// 11 "Error, decoded message length too large: found {length} bytes, the
// limit is: {limit} bytes".
GrpcStatus decoded_message_too_large_status(std::size_t length, std::size_t limit);
// 11 "Error, encoded message length too large: found {length} bytes, the
// limit is: {limit} bytes".
GrpcStatus encoded_message_too_large_status(std::size_t length, std::size_t limit);
// 13 "protocol error: received message with compressed-flag but no
// grpc-encoding was specified": no compression is ever negotiated, so a
// message flagged as compressed cannot be read.
GrpcStatus compressed_flag_status();
// 13 with the decoder's full text ("failed to decode Protobuf message: ...").
GrpcStatus decode_failed_status(const DecodeError& error);
// 2 "Service was not ready: {error}": a client call whose channel could not
// become ready.
GrpcStatus service_not_ready_status(std::string_view error);
// 1 "call cancelled": the peer went away or the call was abandoned before it
// ended.
GrpcStatus call_cancelled_status();
// 14 "server shutting down": a call that arrived on an open connection after
// its server began to shut down (clients retry on Unavailable).
GrpcStatus server_shutting_down_status();
// 13 "metadata entry cannot be sent: {key}": a client call given metadata
// that gRPC C++ cannot send (see is_sendable_metadata).
GrpcStatus unsendable_metadata_status(std::string_view key);

}  // namespace tavrel::wire
