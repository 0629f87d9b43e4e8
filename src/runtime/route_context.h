// RouteContext: what a route's driver reaches everything through.
//
// The host of a route fills it once before the driver starts: the checked
// spec, the two endpoints, the text a cancellation reports, the hooks and
// the two spaces the hook records point at. The driver reads it and never
// changes it. The endpoints are shared, so a call the driver has stopped
// waiting for (a timeout, a cancellation) keeps its endpoint alive until it
// winds down, even after the context is gone.
#pragma once

#include <memory>
#include <string>

#include "runtime/route_endpoints.h"
#include "runtime/runtime_hooks.h"
#include "runtime/session_spec.h"
#include "wire/spaces_pb.h"

namespace tavrel::runtime {

// The cancel reason until the host names another.
inline constexpr std::string_view kDefaultCancelReason = "cancelled by caller";

struct RouteContext {
  RuntimeSessionSpec spec;
  std::shared_ptr<EnvEndpoint> env;
  std::string cancel_reason{kDefaultCancelReason};
  std::shared_ptr<ModelEndpoint> model;
  std::shared_ptr<RuntimeHooks> hooks;
  std::shared_ptr<const wire::spaces_pb::SpaceSpec> action_space;
  std::shared_ptr<const wire::spaces_pb::SpaceSpec> observation_space;
};

}  // namespace tavrel::runtime
