// WireError: the failures of the network layer, and the environment and
// model error records that travel inside Join streams.
//
// One family of values for every operation of the wire layer (handshake,
// endpoint parsing, value codec, calls and streams). Each case renders one
// fixed text; the service level folds these into ServiceError
// (service_error.h). Nothing here fails or throws: rendering only allocates
// the resulting text.
//
// Display texts:
//   WireError       "transport error: {}", "protocol error: {}",
//                   "environment error: {}", "model error: {}",
//                   "timeout after {duration}", "cancelled: {}", "client error: {}"
//   TransportError  "io error: {}", "connection closed", "failed to bind: {}",
//                   "failed to connect: {}", "invalid address: {}",
//                   "message too large: {size} > {max}", "server unavailable: {}",
//                   "grpc status {code name}: {message}"
//   ProtocolError   "encode error: {}", "decode error: {}", "out of range: {}",
//                   "length mismatch: {}", "handshake failed: {}",
//                   "unexpected message: expected {}, got {}"
//   ClientError     "not connected", "handshake not completed"
//   EnvError        "[{code name}] {message}" (ModelError alike)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tavrel::wire {

// ---- Transport ----------------------------------------------------------------

struct TransportError {
  // An operating-system I/O failure; shown by the system's own text.
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct ConnectionClosed {
    friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
  };
  struct BindFailed {
    std::string text;
    friend bool operator==(const BindFailed&, const BindFailed&) = default;
  };
  struct ConnectFailed {
    std::string text;
    friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
  };
  // Also every endpoint or token text that does not parse.
  struct InvalidAddress {
    std::string text;
    friend bool operator==(const InvalidAddress&, const InvalidAddress&) = default;
  };
  struct MessageTooLarge {
    std::uint64_t size = 0;
    std::uint64_t max = 0;
    friend bool operator==(const MessageTooLarge&, const MessageTooLarge&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // A failed gRPC call; `code` is the numeric gRPC status code.
  struct Status {
    int code = 0;
    std::string message;
    friend bool operator==(const Status&, const Status&) = default;
  };

  using Case = std::variant<Io, ConnectionClosed, BindFailed, ConnectFailed, InvalidAddress,
                            MessageTooLarge, Unavailable, Status>;
  Case value;

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }

  // The case's display text.
  std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// ---- Protocol -----------------------------------------------------------------

enum class ProtocolErrorKind : std::uint8_t {
  EncodeError,
  DecodeError,
  OutOfRange,
  LengthMismatch,
  HandshakeFailed,
  UnexpectedMessage,
};

// Well-formed traffic whose content is wrong.
struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::EncodeError;
  // The case's text; for UnexpectedMessage what was expected.
  std::string text;
  // UnexpectedMessage only: what arrived instead.
  std::string actual;

  static ProtocolError encode(std::string text);
  static ProtocolError decode(std::string text);
  static ProtocolError out_of_range(std::string text);
  static ProtocolError length_mismatch(std::string text);
  static ProtocolError handshake_failed(std::string text);
  static ProtocolError unexpected_message(std::string expected, std::string actual);

  // The case's display text, e.g. "decode error: text slab body truncated".
  std::string message() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// ---- Client state ---------------------------------------------------------------

// A client used before it is connected or before its handshake completed.
enum class ClientError : std::uint8_t {
  NotConnected,   // "not connected"
  NotHandshaked,  // "handshake not completed"
};

// The case's display text.
std::string_view client_error_message(ClientError error);

// ---- Error records carried in Join streams ---------------------------------------

// Environment error codes; the numbers are those of the wire enumeration.
// 6 to 9 are not environment codes.
enum class ErrorCode : std::int32_t {
  Unspecified = 0,
  Timeout = 1,
  InvalidAction = 2,
  NotReady = 3,
  Busy = 4,
  Unsupported = 5,
  Internal = 10,
  Crashed = 11,
  Cancelled = 12,
  Closed = 13,
};

// Model error codes; the numbers are those of the wire enumeration.
enum class ModelErrorCode : std::int32_t {
  Unspecified = 0,
  InvalidRequest = 2,
  NotConfigured = 3,
  Busy = 4,
  Unsupported = 5,
  Internal = 10,
  Cancelled = 12,
  Closed = 13,
};

// "Unspecified", "Timeout", "InvalidAction", ... (the display names).
std::string_view error_code_name(ErrorCode code);
// "Unspecified", "InvalidRequest", "NotConfigured", ... (the display names).
std::string_view model_error_code_name(ModelErrorCode code);

// `is_recoverable` is set by whoever creates the error and no conversion
// changes it. An empty debug_info received from the wire becomes absent.
struct EnvError {
  ErrorCode code = ErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;
  friend bool operator==(const EnvError&, const EnvError&) = default;
};

struct ModelError {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// "[{code name}] {message}".
std::string fmt_env_error(const EnvError& error);
std::string fmt_env_error(const ModelError& error);

// ---- WireError ------------------------------------------------------------------

struct WireError {
  // A deadline of the caller's own timers ran out (never a gRPC status).
  struct Timeout {
    std::chrono::nanoseconds after{0};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // A cancelled call, with the call's message.
  struct Cancelled {
    std::string text;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  using Case = std::variant<TransportError, ProtocolError, EnvError, ModelError, Timeout,
                            Cancelled, ClientError>;
  Case value;

  static WireError transport(TransportError::Case error) {
    return WireError{TransportError{std::move(error)}};
  }
  static WireError protocol(ProtocolError error) { return WireError{std::move(error)}; }
  static WireError environment(EnvError error) { return WireError{std::move(error)}; }
  static WireError model(ModelError error) { return WireError{std::move(error)}; }
  static WireError timeout(std::chrono::nanoseconds after) { return WireError{Timeout{after}}; }
  static WireError cancelled(std::string text) { return WireError{Cancelled{std::move(text)}}; }
  static WireError client(ClientError error) { return WireError{error}; }

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }

  // The case's display text (fmt_wire_error).
  std::string message() const;

  // The display text of the wrapped error (the cause) for the Transport,
  // Protocol, Environment, Model and Client cases; nullopt for Timeout and
  // Cancelled, which wrap no error.
  std::optional<std::string> cause_message() const;

  friend bool operator==(const WireError&, const WireError&) = default;
};

// Display texts.
std::string fmt_wire_error(const WireError& error);
std::string fmt_protocol_error(const ProtocolError& error);

// Debug renderings: the case name and, for record-like cases, the fields in
// declaration order, texts quoted, e.g.
//   Transport(Status { code: Unauthenticated, message: "t" })
//   Environment(EnvError { code: Busy, message: "m", is_recoverable: true, debug_info: None })
std::string debug_render(const TransportError& error);
std::string debug_render(const ProtocolError& error);
std::string debug_render(ClientError error);
std::string debug_render(const EnvError& error);
std::string debug_render(const ModelError& error);
std::string debug_render(const WireError& error);

}  // namespace tavrel::wire
