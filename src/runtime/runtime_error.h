// RuntimeError: every failure that ends a route, one case per cause, each
// with one fixed text.
//
// Display texts (runtime_error_message), placeholders in this order:
//   InvalidSessionSpec       "invalid runtime session spec: {reason}"
//   ComponentTimedOut        "{operation} timed out on route {route} component
//                            {component} at runtime step {step} after {timeout}"
//   RouteCancelled           "route {route} cancelled at runtime step {step}: {reason}"
//   EnvironmentFailed        "environment {operation} failed at runtime step {step}:
//                            {message}. If the source is 'transport error: connection
//                            closed', ..." (the hint in runtime_error.cc)
//   ModelRequestFailed       "model endpoint {component} request failed: {message}"
//   MismatchedRouteIdentity  "model endpoint {component} returned mismatched route
//                            identity for request {request_id}"
//   Protocol                 "protocol error: {text}"
//   HookFailed               "runtime hook failed: {hook error}"
// A RuntimeError is a plain value: it is moved to the caller and printed;
// the driver retries none of the failures it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/duration.h"
#include "runtime/hook_error.h"
#include "wire/service_error.h"
#include "wire/wire_error.h"

namespace tavrel::runtime {

// The remote calls a route bounds by a timeout.
enum class RouteOperation : std::uint8_t {
  EnvReset,      // "env.reset"
  EnvStep,       // "env.step"
  ModelPredict,  // "model.predict"
};

// "env.reset", "env.step" or "model.predict".
std::string_view route_operation_name(RouteOperation operation);

struct RuntimeError {
  // The session spec check failed; `reason` is its text.
  struct InvalidSessionSpec {
    std::string reason;
    friend bool operator==(const InvalidSessionSpec&, const InvalidSessionSpec&) = default;
  };
  // A call outlived its bound. `route` is the spec's env_id, `component` the
  // side's component id, `step` the runtime step of the call (0 for the
  // route's first reset).
  struct ComponentTimedOut {
    std::string route;
    std::string component;
    Duration timeout;
    RouteOperation operation = RouteOperation::EnvReset;
    std::int64_t step = 0;
    friend bool operator==(const ComponentTimedOut&, const ComponentTimedOut&) = default;
  };
  // The route's cancellation token fired; `reason` is the route's cancel reason.
  struct RouteCancelled {
    std::string route;
    std::string reason;
    std::int64_t step = 0;
    friend bool operator==(const RouteCancelled&, const RouteCancelled&) = default;
  };
  // An environment reset or step failed. `message` is the source's display
  // text; the endpoint sets `recoverable` and leaves `step` 0 for the
  // driver to fill in.
  struct EnvironmentFailed {
    std::string message;
    RouteOperation operation = RouteOperation::EnvReset;
    std::int64_t step = 0;
    bool recoverable = false;
    wire::WireError source;
    friend bool operator==(const EnvironmentFailed&, const EnvironmentFailed&) = default;
  };
  // A model call failed; `component` is the model endpoint's own name.
  struct ModelRequestFailed {
    std::string component;
    std::string message;
    bool recoverable = false;
    wire::ServiceError source;
    friend bool operator==(const ModelRequestFailed&, const ModelRequestFailed&) = default;
  };
  // A predict reply answered another route's or request's context.
  struct MismatchedRouteIdentity {
    std::string component;
    std::string request_id;
    friend bool operator==(const MismatchedRouteIdentity&, const MismatchedRouteIdentity&) = default;
  };
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  // A transform hook failed; the route cannot go on without its result.
  struct HookFailed {
    HookError error;
    friend bool operator==(const HookFailed&, const HookFailed&) = default;
  };

  using Case = std::variant<InvalidSessionSpec, ComponentTimedOut, RouteCancelled, EnvironmentFailed,
                            ModelRequestFailed, MismatchedRouteIdentity, Protocol, HookFailed>;
  Case value;

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  template <class C>
  C* as() {
    return std::get_if<C>(&value);
  }

  // runtime_error_message(*this).
  std::string message() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The case's display text (table above).
std::string runtime_error_message(const RuntimeError& error);

}  // namespace tavrel::runtime
