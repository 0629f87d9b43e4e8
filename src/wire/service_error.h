// ServiceError: the service-level error of the environment and model
// facades, the runtime and the Python bindings, and the one folding point
// from the wire level (WireError) into it.
//
// Display texts:
//   "invalid address: {}", "connection error: {}", "timeout after {duration}",
//   "environment error: [{CODE}] {message}", "model error: {message}",
//   "server error: {}", "internal error: {}"
// The folded texts are the inner payload texts, never the full WireError
// display: a failed connect with text t is "connection error: t" here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "wire/wire_error.h"

namespace tavrel::wire {

// Environment codes at the service level; there is no unsupported code here
// (an unsupported operation is an internal failure to the service's user).
enum class ServiceEnvCode : std::uint8_t {
  Unspecified,
  Timeout,
  InvalidAction,
  NotReady,
  Busy,
  Internal,
  Crashed,
  Cancelled,
  Closed,
};

// "UNSPECIFIED", "TIMEOUT", "INVALID_ACTION", "NOT_READY", "BUSY",
// "INTERNAL", "CRASHED", "CANCELLED", "CLOSED".
std::string_view service_env_code_name(ServiceEnvCode code);

struct ServiceEnvError {
  std::string message;
  bool is_recoverable = false;
  ServiceEnvCode code = ServiceEnvCode::Unspecified;
  friend bool operator==(const ServiceEnvError&, const ServiceEnvError&) = default;
};

// How a model failure's display text begins.
inline constexpr std::string_view kModelErrorPrefix = "model error: ";

// Carries no code and no debug info; displays as the message alone.
struct ServiceModelError {
  std::string message;
  bool is_recoverable = false;
  friend bool operator==(const ServiceModelError&, const ServiceModelError&) = default;
};

struct ServiceError {
  struct Address {
    std::string text;
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct Connection {
    std::string text;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  struct Timeout {
    std::chrono::nanoseconds after{0};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Server {
    std::string text;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Internal {
    std::string text;
    friend bool operator==(const Internal&, const Internal&) = default;
  };

  using Case =
      std::variant<Address, Connection, Timeout, ServiceEnvError, ServiceModelError, Server, Internal>;
  Case value;

  static ServiceError address(std::string text) { return {Address{std::move(text)}}; }
  static ServiceError connection(std::string text) { return {Connection{std::move(text)}}; }
  static ServiceError timeout(std::chrono::nanoseconds after) { return {Timeout{after}}; }
  static ServiceError environment(ServiceEnvError error) { return {std::move(error)}; }
  static ServiceError model(ServiceModelError error) { return {std::move(error)}; }
  static ServiceError server(std::string text) { return {Server{std::move(text)}}; }
  static ServiceError internal(std::string text) { return {Internal{std::move(text)}}; }

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }

  // The case's display text (fmt_service_error).
  std::string message() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// "[{CODE}] {message}".
std::string fmt_service_env_error(const ServiceEnvError& error);

std::string fmt_service_error(const ServiceError& error);

// Debug rendering: case name and record fields in declaration order, e.g.
//   Environment(ServiceEnvError { message: "m", is_recoverable: false, code: INTERNAL })
std::string debug_render(const ServiceError& error);

// The environment record at the service level: codes map one to one except
// Unsupported, which becomes Internal; message and is_recoverable are
// copied, debug_info is dropped.
ServiceEnvError env_error_from_wire(const EnvError& error);

// Folds any wire error into its service-level case (see the file comment);
// never fails, never changes is_recoverable and never invents a message.
ServiceError service_error_from_wire(const WireError& error);

}  // namespace tavrel::wire
