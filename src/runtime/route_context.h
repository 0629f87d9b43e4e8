// RouteContext: what a route's driver reaches everything through.
//
// The host of a route fills it once before the driver starts: the checked
// spec, the two endpoints, the text a cancellation reports, the hooks, the
// two spaces the hook records point at, the background predict's endpoint
// and allowance, and the cancellation token. The driver reads it and
// changes only the owned model endpoint, which it lends to its background
// predict and takes back. The endpoints are shared, so a call the driver has
// stopped waiting for (a timeout, a cancellation) keeps its endpoint alive
// until it winds down, even after the context is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel_signal.h"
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
  // The endpoint a background predict runs on: moved into its task and
  // handed back when the task is consumed. Empty turns background predicts
  // off, as does an allowance of 0.
  std::shared_ptr<ModelEndpoint> owned_model{};
  // A background predict starts once at most this many buffered frames
  // remain.
  std::uint32_t background_predict_allowance = 0;
  // The route's token; run_route sets it from its argument.
  base::CancelSignal cancel{};
};

}  // namespace tavrel::runtime
