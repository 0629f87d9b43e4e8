// Endpoint failures as RuntimeErrors.
#include "runtime/endpoint_errors.h"

#include <utility>

namespace tavrel::runtime {

namespace {

// Turns wire and service failures into RuntimeErrors and decides which environment failures count
// as recoverable. The visitor holds one answer per kind of failure, and env_failure_recoverable
// applies it to the error's variant. The two builders don't consult that rule: they store the flag
// the caller passes in.
struct EnvFailureRecoverable {
  bool operator()(const wire::TransportError& e) const {
    if (e.is<wire::TransportError::Unavailable>()) return true;
    const auto* status = std::get_if<wire::TransportError::Status>(&e.value);
    return status != nullptr && status->code == 4;
  }
  bool operator()(const wire::EnvError& e) const { return e.is_recoverable; }
  bool operator()(const wire::ModelError& e) const { return e.is_recoverable; }
  bool operator()(const wire::WireError::Timeout&) const { return true; }
  bool operator()(const wire::ProtocolError&) const { return false; }
  bool operator()(const wire::WireError::Cancelled&) const { return false; }
  bool operator()(wire::ClientError) const { return false; }
};

}  // namespace

// std::visit needs an overload for every alternative, so a new kind of failure that none accepts
// stops the build here.
bool env_failure_recoverable(const wire::WireError& error) { return std::visit(EnvFailureRecoverable{}, error.value); }

RuntimeError env_op_error(RouteOperation operation, std::int64_t step, bool recoverable, wire::WireError error) {
  // The text is read first because the error is moved into the source field below.
  std::string message = error.message();
  return RuntimeError{RuntimeError::EnvironmentFailed{
      .message = std::move(message),
      .operation = operation,
      .step = step,
      .recoverable = recoverable,
      .source = std::move(error),
  }};
}

RuntimeError wrap_error_with_context(std::string component, bool recoverable, wire::ServiceError error) {
  // As above, the text must be taken before the error is moved.
  std::string message = error.message();
  return RuntimeError{RuntimeError::ModelRequestFailed{
      .component = std::move(component),
      .message = std::move(message),
      .recoverable = recoverable,
      .source = std::move(error),
  }};
}

}  // namespace tavrel::runtime
