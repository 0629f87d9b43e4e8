// Conversions of GrpcStatus and the texts of this layer's own statuses.
#include "wire/grpc_status.h"

#include <string>

namespace tavrel::wire {

// Converts call outcomes and metadata between this layer's own types and those of gRPC C++, and
// builds the statuses the layer writes itself. The two conversions meet at the numeric code, while
// metadata is copied and checked by separate functions because grpc::Status is not given it here.
// The factories at the end go through one local helper that leaves the metadata empty, and the two
// size errors share one text builder, so their wording stays the same but for the direction.
grpc::Status to_grpc(const GrpcStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code_number()), status.message);
}

GrpcStatus from_grpc(const grpc::Status& status) {
  int code = static_cast<int>(status.error_code());
  GrpcStatus out;
  // The range is checked before the cast so that the result is one of the named codes: 16 stays
  // Unauthenticated, while 17 or -1 becomes Unknown. `out.metadata` stays empty.
  out.code = code >= 0 && code <= 16 ? static_cast<GrpcCode>(code) : GrpcCode::Unknown;
  out.message = status.error_message();
  return out;
}

GrpcMetadata copy_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  GrpcMetadata out;
  for (const auto& [key, value] : metadata) {
    // A string_ref carries its length and need not end in a zero byte, so pointer and size are
    // passed together. This keeps zero bytes inside "-bin" values, and the multimap keeps repeated
    // keys.
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

bool is_sendable_metadata(std::string_view key, std::string_view value) {
  if (key.empty() || key.starts_with("grpc-") || key.starts_with(':')) return false;
  for (char c : key) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
    if (!allowed) return false;
  }
  // Tested only after every key character has passed: "trace-bin" may carry arbitrary bytes, but
  // "Trace-bin" has already failed on its capital letter.
  if (key.ends_with("-bin")) return true;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // gRPC C++ aborts the process on a value byte outside 0x20-0x7E (TAB too).
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

namespace {

GrpcStatus status(GrpcCode code, std::string message) { return GrpcStatus{code, std::move(message), {}}; }

// With direction "decoded", length 5000000 and limit 4194304 the text ends "found 5000000 bytes,
// the limit is: 4194304 bytes". The two are not compared here; that is the caller's part.
std::string length_too_large(std::string_view direction, std::size_t length, std::size_t limit) {
  std::string out = "Error, ";
  out += direction;
  out += " message length too large: found ";
  out += std::to_string(length);
  out += " bytes, the limit is: ";
  out += std::to_string(limit);
  out += " bytes";
  return out;
}

}  // namespace

GrpcStatus unimplemented_method_status() { return status(GrpcCode::Unimplemented, ""); }

GrpcStatus missing_request_message_status() {
  return status(GrpcCode::Internal, "Missing request message.");
}

GrpcStatus missing_response_message_status() {
  return status(GrpcCode::Internal, "Missing response message.");
}

GrpcStatus decoded_message_too_large_status(std::size_t length, std::size_t limit) {
  return status(GrpcCode::OutOfRange, length_too_large("decoded", length, limit));
}

GrpcStatus encoded_message_too_large_status(std::size_t length, std::size_t limit) {
  return status(GrpcCode::OutOfRange, length_too_large("encoded", length, limit));
}

GrpcStatus compressed_flag_status() {
  return status(GrpcCode::Internal,
                "protocol error: received message with compressed-flag but no grpc-encoding was specified");
}

GrpcStatus decode_failed_status(const DecodeError& error) {
  return status(GrpcCode::Internal, error.message());
}

GrpcStatus service_not_ready_status(std::string_view error) {
  return status(GrpcCode::Unknown, "Service was not ready: " + std::string(error));
}

GrpcStatus call_cancelled_status() { return status(GrpcCode::Cancelled, "call cancelled"); }

GrpcStatus server_shutting_down_status() { return status(GrpcCode::Unavailable, "server shutting down"); }

// Only the key goes into the text; the entry's value is not part of the message.
GrpcStatus unsendable_metadata_status(std::string_view key) {
  return status(GrpcCode::Internal, "metadata entry cannot be sent: " + std::string(key));
}

}  // namespace tavrel::wire
