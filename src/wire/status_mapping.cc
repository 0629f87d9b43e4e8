// gRPC statuses and protobuf error messages to wire errors.
#include "wire/status_mapping.h"

#include <optional>
#include <string>

namespace tavrel::wire {
namespace {

// Translates failures reported by gRPC or by a peer's error message into the program's own error
// types through fixed switches over the numeric code. The three conversions are independent and
// stateless, and unrecognised codes land in a default case, so none of them can fail. Env and
// model replies share the rule that turns empty debug text into an absent value.
std::optional<std::string> debug_info_from_wire(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

WireError status_to_transport_error(const grpc::Status& status) {
  // Kept as a plain number because the default case passes it on unchanged, including codes that
  // have no case here.
  const int code = static_cast<int>(status.error_code());
  std::string message = status.error_message();
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return WireError::cancelled(std::move(message));
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::UNAVAILABLE:
      return WireError::transport(TransportError::Unavailable{std::move(message)});
    // OK is not singled out: it would become an error with code 0, so callers must establish that
    // the call failed first.
    default:
      return WireError::transport(TransportError::Status{code, std::move(message)});
  }
}

EnvError env_error_from_proto(const env_pb::EnvError& error) {
  ErrorCode code = ErrorCode::Unspecified;
  switch (error.code) {
    case 1: code = ErrorCode::Timeout; break;
    case 2: code = ErrorCode::InvalidAction; break;
    case 3: code = ErrorCode::NotReady; break;
    case 4: code = ErrorCode::Busy; break;
    case 5: code = ErrorCode::Unsupported; break;
    case 10: code = ErrorCode::Internal; break;
    case 11: code = ErrorCode::Crashed; break;
    case 12: code = ErrorCode::Cancelled; break;
    case 13: code = ErrorCode::Closed; break;
    // A number without a case, such as 6, loses its value here, but the message and the
    // recoverable flag are still passed on.
    default: code = ErrorCode::Unspecified; break;
  }
  return EnvError{code, error.message, error.is_recoverable, debug_info_from_wire(error.debug_info)};
}

// Not the same table as for env errors: 1 and 11 have no case here and become Unspecified, so the
// two switches cannot be merged as they stand.
WireError model_error_from_proto(const model_pb::ModelError& error) {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  switch (error.code) {
    case 2: code = ModelErrorCode::InvalidRequest; break;
    case 3: code = ModelErrorCode::NotConfigured; break;
    case 4: code = ModelErrorCode::Busy; break;
    case 5: code = ModelErrorCode::Unsupported; break;
    case 10: code = ModelErrorCode::Internal; break;
    case 12: code = ModelErrorCode::Cancelled; break;
    case 13: code = ModelErrorCode::Closed; break;
    default: code = ModelErrorCode::Unspecified; break;
  }
  return WireError::model(
      ModelError{code, error.message, error.is_recoverable, debug_info_from_wire(error.debug_info)});
}

}  // namespace tavrel::wire
