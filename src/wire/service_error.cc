// ServiceError: display texts, debug rendering and the folding of wire errors.
#include "wire/service_error.h"

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/duration_text.h"
#include "base/grpc_status_name.h"

namespace tavrel::wire {
namespace {

// Turns wire-level errors into service-level ones and renders those as display or debug text. A
// WireError enters through service_error_from_wire, which picks the service case by the
// alternative held and passes transport and environment errors on to their own helpers. The
// resulting ServiceError keeps only the inner text; message() adds the prefix of its case when it
// is shown, so a prefix stored in the payload would appear twice. Overload merges a set of lambdas
// into one visitor, and since each lambda names a concrete type, a variant alternative without a
// matching handler generally fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for clang before 17, which deduces no aggregate's arguments
// (the fuzz build).
template <class... F>
Overload(F...) -> Overload<F...>;

// Most transport failures become Connection; a failed bind becomes Server and an invalid address
// becomes Address. Texts are passed on bare, and those built here carry no case prefix either:
// size 10 against max 4 gives "message too large: 10 > 4", which message() later shows as
// "connection error: message too large: 10 > 4".
ServiceError fold_transport(const TransportError& error) {
  return std::visit(
      Overload{
          [](const TransportError::Io& e) { return ServiceError::connection(e.error.message()); },
          [](const TransportError::ConnectionClosed&) {
            return ServiceError::connection("connection closed");
          },
          [](const TransportError::BindFailed& e) { return ServiceError::server(e.text); },
          [](const TransportError::ConnectFailed& e) { return ServiceError::connection(e.text); },
          [](const TransportError::InvalidAddress& e) { return ServiceError::address(e.text); },
          [](const TransportError::MessageTooLarge& e) {
            return ServiceError::connection(
                fmt::format("message too large: {} > {}", e.size, e.max));
          },
          [](const TransportError::Unavailable& e) { return ServiceError::connection(e.text); },
          [](const TransportError::Status& e) {
            // The service level has no field for a gRPC status code, so its name is kept in the
            // text ahead of the message.
            return ServiceError::connection(
                fmt::format("{}: {}", base::grpc_status_name(e.code), e.message));
          },
      },
      error.value);
}

}  // namespace

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. The return after it covers a value outside the enumerators, which the enum's underlying
// type can still hold.
std::string_view service_env_code_name(ServiceEnvCode code) {
  switch (code) {
    case ServiceEnvCode::Unspecified: return "UNSPECIFIED";
    case ServiceEnvCode::Timeout: return "TIMEOUT";
    case ServiceEnvCode::InvalidAction: return "INVALID_ACTION";
    case ServiceEnvCode::NotReady: return "NOT_READY";
    case ServiceEnvCode::Busy: return "BUSY";
    case ServiceEnvCode::Internal: return "INTERNAL";
    case ServiceEnvCode::Crashed: return "CRASHED";
    case ServiceEnvCode::Cancelled: return "CANCELLED";
    case ServiceEnvCode::Closed: return "CLOSED";
  }
  return "UNSPECIFIED";
}

// Busy with the message "try later" gives "[BUSY] try later". An empty message still leaves the
// bracketed code and the space.
std::string fmt_service_env_error(const ServiceEnvError& error) {
  return fmt::format("[{}] {}", service_env_code_name(error.code), error.message);
}

// Environment errors get two layers: Busy with "try later" reads "environment error: [BUSY] try
// later". The recoverable flag is not part of any display text; debug_render shows it.
std::string ServiceError::message() const {
  return std::visit(
      Overload{
          [](const Address& e) { return "invalid address: " + e.text; },
          [](const Connection& e) { return "connection error: " + e.text; },
          [](const Timeout& e) { return "timeout after " + base::format_duration(e.after); },
          [](const ServiceEnvError& e) { return "environment error: " + fmt_service_env_error(e); },
          [](const ServiceModelError& e) { return std::string(kModelErrorPrefix) + e.message; },
          [](const Server& e) { return "server error: " + e.text; },
          [](const Internal& e) { return "internal error: " + e.text; },
      },
      value);
}

std::string fmt_service_error(const ServiceError& error) { return error.message(); }

// Texts go through debug_quote, while durations, flags and codes are written unquoted. The doubled
// braces in the format strings are fmt's escape for a single literal brace.
std::string debug_render(const ServiceError& error) {
  return std::visit(
      Overload{
          [](const ServiceError::Address& e) { return "Address(" + base::debug_quote(e.text) + ")"; },
          [](const ServiceError::Connection& e) {
            return "Connection(" + base::debug_quote(e.text) + ")";
          },
          [](const ServiceError::Timeout& e) {
            return "Timeout(" + base::format_duration(e.after) + ")";
          },
          [](const ServiceEnvError& e) {
            return fmt::format(
                "Environment(ServiceEnvError {{ message: {}, is_recoverable: {}, code: {} }})",
                base::debug_quote(e.message), e.is_recoverable, service_env_code_name(e.code));
          },
          [](const ServiceModelError& e) {
            return fmt::format("Model(ServiceModelError {{ message: {}, is_recoverable: {} }})",
                               base::debug_quote(e.message), e.is_recoverable);
          },
          [](const ServiceError::Server& e) { return "Server(" + base::debug_quote(e.text) + ")"; },
          [](const ServiceError::Internal& e) {
            return "Internal(" + base::debug_quote(e.text) + ")";
          },
      },
      error.value);
}

ServiceEnvError env_error_from_wire(const EnvError& error) {
  // This starting value is what remains if the wire code matches no case below.
  ServiceEnvCode code = ServiceEnvCode::Unspecified;
  switch (error.code) {
    case ErrorCode::Unspecified: code = ServiceEnvCode::Unspecified; break;
    case ErrorCode::Timeout: code = ServiceEnvCode::Timeout; break;
    case ErrorCode::InvalidAction: code = ServiceEnvCode::InvalidAction; break;
    case ErrorCode::NotReady: code = ServiceEnvCode::NotReady; break;
    case ErrorCode::Busy: code = ServiceEnvCode::Busy; break;
    // Unsupported and Internal cannot be told apart after this: an unsupported operation with the
    // message "no render" displays as "[INTERNAL] no render".
    case ErrorCode::Unsupported: code = ServiceEnvCode::Internal; break;
    case ErrorCode::Internal: code = ServiceEnvCode::Internal; break;
    case ErrorCode::Crashed: code = ServiceEnvCode::Crashed; break;
    case ErrorCode::Cancelled: code = ServiceEnvCode::Cancelled; break;
    case ErrorCode::Closed: code = ServiceEnvCode::Closed; break;
  }
  return ServiceEnvError{error.message, error.is_recoverable, code};
}

// Cancellation arrives by two routes and ends in different cases: an EnvError with code Cancelled
// stays an environment error with that code, while WireError::Cancelled becomes Connection. A wire
// timeout keeps its duration rather than a text, so message() formats it on demand.
ServiceError service_error_from_wire(const WireError& error) {
  return std::visit(
      Overload{
          [](const TransportError& e) { return fold_transport(e); },
          [](const ProtocolError& e) { return ServiceError::internal(e.message()); },
          [](const EnvError& e) { return ServiceError::environment(env_error_from_wire(e)); },
          [](const ModelError& e) {
            // A model server writes the display text of its own failure,
            // "model error: " and all; the case adds that prefix again
            // when shown, so it keeps the message without it.
            std::string_view message = e.message;
            // One leading prefix is removed, and only on an exact match: "model error: out of
            // memory" is stored as "out of memory" and shown in full again by message(). A message
            // without the prefix is kept as it is, and one that is nothing but the prefix becomes
            // empty. The view only borrows the error's text, so it is copied into a string before
            // returning.
            if (message.starts_with(kModelErrorPrefix)) message.remove_prefix(kModelErrorPrefix.size());
            return ServiceError::model(ServiceModelError{std::string(message), e.is_recoverable});
          },
          [](const WireError::Timeout& e) { return ServiceError::timeout(e.after); },
          [](const WireError::Cancelled& e) { return ServiceError::connection(e.text); },
          [](ClientError e) { return ServiceError::connection(std::string(client_error_message(e))); },
      },
      error.value);
}

}  // namespace tavrel::wire
