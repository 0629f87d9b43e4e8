// WireError and its inner errors: display texts and debug renderings.
#include "wire/wire_error.h"

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/duration_text.h"
#include "base/grpc_status_name.h"

namespace tavrel::wire {
namespace {

// Renders the wire layer's error values as text in two styles: message() and the fmt_ functions
// give display text, the debug_render overloads give case names with fields. WireError is the
// outer layer: it visits its variant, adds a prefix or case name and delegates to the renderer of
// the error inside. Overload merges one lambda per alternative into a single visitor, so a variant
// case without a matching lambda fails to compile. The functions share no state and only read
// their arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for clang before 17, which deduces no aggregate's arguments
// (the fuzz build).
template <class... F>
Overload(F...) -> Overload<F...>;

// Case names for the debug form only; the display form in ProtocolError::message has its own
// prefixes.
std::string_view protocol_case_name(ProtocolErrorKind kind) {
  switch (kind) {
    case ProtocolErrorKind::EncodeError: return "EncodeError";
    case ProtocolErrorKind::DecodeError: return "DecodeError";
    case ProtocolErrorKind::OutOfRange: return "OutOfRange";
    case ProtocolErrorKind::LengthMismatch: return "LengthMismatch";
    case ProtocolErrorKind::HandshakeFailed: return "HandshakeFailed";
    case ProtocolErrorKind::UnexpectedMessage: return "UnexpectedMessage";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "EncodeError";
}

// Tells an absent text from an empty one: nullopt gives None, while an empty string is still
// wrapped in Some.
std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + base::debug_quote(*text) + ")" : "None";
}

// Serves EnvError and ModelError, which have the same field names but different code enums; the
// caller therefore passes the code already turned into a name.
template <class Record>
std::string debug_record(std::string_view name, std::string_view code_name, const Record& r) {
  // Doubled braces are fmt's escape for literal ones, so the result reads "EnvError { code: Busy,
  // ... }".
  return fmt::format("{} {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}", name,
                     code_name, base::debug_quote(r.message), r.is_recoverable,
                     debug_optional_text(r.debug_info));
}

}  // namespace

// ---- TransportError -------------------------------------------------------------

std::string TransportError::message() const {
  // Every lambda must return std::string, since std::visit requires one common type; that is why
  // the fixed text is wrapped explicitly.
  return std::visit(
      Overload{
          [](const Io& e) { return "io error: " + e.error.message(); },
          [](const ConnectionClosed&) { return std::string("connection closed"); },
          [](const BindFailed& e) { return "failed to bind: " + e.text; },
          [](const ConnectFailed& e) { return "failed to connect: " + e.text; },
          [](const InvalidAddress& e) { return "invalid address: " + e.text; },
          [](const MessageTooLarge& e) {
            // Size first, then limit: size 10 and max 4 give "message too large: 10 > 4".
            return fmt::format("message too large: {} > {}", e.size, e.max);
          },
          [](const Unavailable& e) { return "server unavailable: " + e.text; },
          [](const Status& e) {
            return fmt::format("grpc status {}: {}", base::grpc_status_name(e.code), e.message);
          },
      },
      value);
}

// Same cases as TransportError::message, but texts pass through debug_quote, so their limits stay
// visible inside the surrounding punctuation.
std::string debug_render(const TransportError& error) {
  return std::visit(
      Overload{
          [](const TransportError::Io& e) {
            // Prints the number and the system's text; the error category is not shown, so equal
            // numbers from two categories differ only by their text.
            return fmt::format("Io {{ code: {}, message: {} }}", e.error.value(),
                               base::debug_quote(e.error.message()));
          },
          [](const TransportError::ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const TransportError::BindFailed& e) {
            return "BindFailed(" + base::debug_quote(e.text) + ")";
          },
          [](const TransportError::ConnectFailed& e) {
            return "ConnectFailed(" + base::debug_quote(e.text) + ")";
          },
          [](const TransportError::InvalidAddress& e) {
            return "InvalidAddress(" + base::debug_quote(e.text) + ")";
          },
          [](const TransportError::MessageTooLarge& e) {
            return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
          },
          [](const TransportError::Unavailable& e) {
            return "Unavailable(" + base::debug_quote(e.text) + ")";
          },
          [](const TransportError::Status& e) {
            return fmt::format("Status {{ code: {}, message: {} }}",
                               base::grpc_status_name(e.code), base::debug_quote(e.message));
          },
      },
      error.value);
}

// ---- ProtocolError ---------------------------------------------------------------

ProtocolError ProtocolError::encode(std::string text) {
  // The empty third field is `actual`, which only unexpected_message fills. Equality compares it
  // too, so it stays empty in the other factories.
  return {ProtocolErrorKind::EncodeError, std::move(text), {}};
}
ProtocolError ProtocolError::decode(std::string text) {
  return {ProtocolErrorKind::DecodeError, std::move(text), {}};
}
ProtocolError ProtocolError::out_of_range(std::string text) {
  return {ProtocolErrorKind::OutOfRange, std::move(text), {}};
}
ProtocolError ProtocolError::length_mismatch(std::string text) {
  return {ProtocolErrorKind::LengthMismatch, std::move(text), {}};
}
ProtocolError ProtocolError::handshake_failed(std::string text) {
  return {ProtocolErrorKind::HandshakeFailed, std::move(text), {}};
}
ProtocolError ProtocolError::unexpected_message(std::string expected, std::string actual) {
  // `text` holds the expected side here, and message() and debug_render both rely on that order.
  return {ProtocolErrorKind::UnexpectedMessage, std::move(expected), std::move(actual)};
}

std::string ProtocolError::message() const {
  switch (kind) {
    case ProtocolErrorKind::EncodeError: return "encode error: " + text;
    case ProtocolErrorKind::DecodeError: return "decode error: " + text;
    case ProtocolErrorKind::OutOfRange: return "out of range: " + text;
    case ProtocolErrorKind::LengthMismatch: return "length mismatch: " + text;
    case ProtocolErrorKind::HandshakeFailed: return "handshake failed: " + text;
    case ProtocolErrorKind::UnexpectedMessage:
      // The one case that reads both fields: "Ping" and "Pong" give "unexpected message: expected
      // Ping, got Pong".
      return fmt::format("unexpected message: expected {}, got {}", text, actual);
  }
  // For a kind outside the enumerators the text is returned without a prefix.
  return text;
}

std::string fmt_protocol_error(const ProtocolError& error) { return error.message(); }

std::string debug_render(const ProtocolError& error) {
  // Handled first because it has two named fields; the remaining kinds share the one-text form
  // below, such as DecodeError(...) around the quoted text.
  if (error.kind == ProtocolErrorKind::UnexpectedMessage) {
    return fmt::format("UnexpectedMessage {{ expected: {}, actual: {} }}",
                       base::debug_quote(error.text), base::debug_quote(error.actual));
  }
  return fmt::format("{}({})", protocol_case_name(error.kind), base::debug_quote(error.text));
}

// ---- ClientError -------------------------------------------------------------------

std::string_view client_error_message(ClientError error) {
  // Tests one value and treats everything else as NotHandshaked, so a third enumerator would
  // silently get that text here and in debug_render below.
  return error == ClientError::NotConnected ? "not connected" : "handshake not completed";
}

std::string debug_render(ClientError error) {
  return error == ClientError::NotConnected ? "NotConnected" : "NotHandshaked";
}

// ---- Records -------------------------------------------------------------------------

std::string_view error_code_name(ErrorCode code) {
  // Also supplies the code shown by fmt_env_error and debug_render, so changing a name changes
  // both forms.
  switch (code) {
    case ErrorCode::Unspecified: return "Unspecified";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::InvalidAction: return "InvalidAction";
    case ErrorCode::NotReady: return "NotReady";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::Unsupported: return "Unsupported";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::Crashed: return "Crashed";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Closed: return "Closed";
  }
  // Covers numbers without an enumerator: a code of 7 cast from an integer is shown as
  // "Unspecified", although the stored value remains 7.
  return "Unspecified";
}

// Kept apart from error_code_name because the enums give some numbers different meanings: 2 is
// InvalidAction there and InvalidRequest here, 3 is NotReady there and NotConfigured here.
std::string_view model_error_code_name(ModelErrorCode code) {
  switch (code) {
    case ModelErrorCode::Unspecified: return "Unspecified";
    case ModelErrorCode::InvalidRequest: return "InvalidRequest";
    case ModelErrorCode::NotConfigured: return "NotConfigured";
    case ModelErrorCode::Busy: return "Busy";
    case ModelErrorCode::Unsupported: return "Unsupported";
    case ModelErrorCode::Internal: return "Internal";
    case ModelErrorCode::Cancelled: return "Cancelled";
    case ModelErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

// Shows code and message only, e.g. "[Busy] try later"; is_recoverable and debug_info appear only
// in the debug form.
std::string fmt_env_error(const EnvError& error) {
  return fmt::format("[{}] {}", error_code_name(error.code), error.message);
}

// Overloaded under the same name, so the visitors in WireError call it alike for both record
// types.
std::string fmt_env_error(const ModelError& error) {
  return fmt::format("[{}] {}", model_error_code_name(error.code), error.message);
}

std::string debug_render(const EnvError& error) {
  return debug_record("EnvError", error_code_name(error.code), error);
}

std::string debug_render(const ModelError& error) {
  return debug_record("ModelError", model_error_code_name(error.code), error);
}

// ---- WireError ---------------------------------------------------------------------------

std::string WireError::message() const {
  // Prefixes nest from the outside in: an InvalidAddress holding "invalid token" gives "transport
  // error: invalid address: invalid token".
  return std::visit(
      Overload{
          [](const TransportError& e) { return "transport error: " + e.message(); },
          [](const ProtocolError& e) { return "protocol error: " + e.message(); },
          [](const EnvError& e) { return "environment error: " + fmt_env_error(e); },
          [](const ModelError& e) { return "model error: " + fmt_env_error(e); },
          [](const Timeout& e) { return "timeout after " + base::format_duration(e.after); },
          [](const Cancelled& e) { return "cancelled: " + e.text; },
          [](ClientError e) { return "client error: " + std::string(client_error_message(e)); },
      },
      value);
}

// Returns what message() shows after its outer prefix, e.g. "connection closed" for "transport
// error: connection closed".
std::optional<std::string> WireError::cause_message() const {
  return std::visit(
      Overload{
          [](const TransportError& e) -> std::optional<std::string> { return e.message(); },
          [](const ProtocolError& e) -> std::optional<std::string> { return e.message(); },
          [](const EnvError& e) -> std::optional<std::string> { return fmt_env_error(e); },
          [](const ModelError& e) -> std::optional<std::string> { return fmt_env_error(e); },
          [](const Timeout&) -> std::optional<std::string> { return std::nullopt; },
          [](const Cancelled&) -> std::optional<std::string> { return std::nullopt; },
          [](ClientError e) -> std::optional<std::string> {
            return std::string(client_error_message(e));
          },
      },
      value);
}

std::string fmt_wire_error(const WireError& error) { return error.message(); }

std::string debug_render(const WireError& error) {
  // The inner debug_render calls pick the overload for the contained type, so this one does not
  // call itself.
  return std::visit(
      Overload{
          [](const TransportError& e) { return "Transport(" + debug_render(e) + ")"; },
          [](const ProtocolError& e) { return "Protocol(" + debug_render(e) + ")"; },
          [](const EnvError& e) { return "Environment(" + debug_render(e) + ")"; },
          [](const ModelError& e) { return "Model(" + debug_render(e) + ")"; },
          [](const WireError::Timeout& e) {
            // Uses the same duration text as message(), without quotes, unlike the free text of
            // Cancelled.
            return "Timeout(" + base::format_duration(e.after) + ")";
          },
          [](const WireError::Cancelled& e) {
            return "Cancelled(" + base::debug_quote(e.text) + ")";
          },
          [](ClientError e) { return "Client(" + debug_render(e) + ")"; },
      },
      error.value);
}

}  // namespace tavrel::wire
