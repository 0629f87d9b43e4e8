// RuntimeError display texts.
#include "runtime/runtime_error.h"

#include <fmt/format.h>

namespace tavrel::runtime {

// Turns a RuntimeError into its one display text. The member message() forwards to
// runtime_error_message, which visits the variant with RuntimeErrorText; the overload for the held
// case formats that case's fields, and the timeout and environment overloads take the operation's
// name from route_operation_name. The test compares the texts word for word, so a changed word
// here needs the same change there and in the header's table.
std::string_view route_operation_name(RouteOperation operation) {
  switch (operation) {
    case RouteOperation::EnvReset:
      return "env.reset";
    case RouteOperation::EnvStep:
      return "env.step";
    case RouteOperation::ModelPredict:
      return "model.predict";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer. With no
  // default label, a compiler can still warn when a new enumerator lacks its case.
  return "env.reset";
}

namespace {

// std::visit needs an overload for every alternative, so a case added to the variant does not
// compile until it gets its text here.
struct RuntimeErrorText {
  std::string operator()(const RuntimeError::InvalidSessionSpec& e) const {
    return fmt::format("invalid runtime session spec: {}", e.reason);
  }
  std::string operator()(const RuntimeError::ComponentTimedOut& e) const {
    return fmt::format("{} timed out on route {} component {} at runtime step {} after {}",
                       route_operation_name(e.operation), e.route, e.component, e.step, format_duration(e.timeout));
  }
  std::string operator()(const RuntimeError::RouteCancelled& e) const {
    return fmt::format("route {} cancelled at runtime step {}: {}", e.route, e.step, e.reason);
  }
  std::string operator()(const RuntimeError::EnvironmentFailed& e) const {
    // The hint follows every environment failure, whatever its source; its "If" leaves the reader
    // to compare the message.
    return fmt::format(
        "environment {} failed at runtime step {}: {}. If the source is 'transport error: connection closed', the "
        "environment server exited, crashed, or received SIGTERM before replying; inspect the environment "
        "container logs immediately before the runtime error timestamp",
        route_operation_name(e.operation), e.step, e.message);
  }
  std::string operator()(const RuntimeError::ModelRequestFailed& e) const {
    return fmt::format("model endpoint {} request failed: {}", e.component, e.message);
  }
  std::string operator()(const RuntimeError::MismatchedRouteIdentity& e) const {
    return fmt::format("model endpoint {} returned mismatched route identity for request {}", e.component,
                       e.request_id);
  }
  std::string operator()(const RuntimeError::Protocol& e) const { return fmt::format("protocol error: {}", e.text); }
  std::string operator()(const RuntimeError::HookFailed& e) const {
    return fmt::format("runtime hook failed: {}", e.error.message);
  }
};

}  // namespace

std::string runtime_error_message(const RuntimeError& error) { return std::visit(RuntimeErrorText{}, error.value); }

std::string RuntimeError::message() const { return runtime_error_message(*this); }

}  // namespace tavrel::runtime
