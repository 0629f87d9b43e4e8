// The route table of one model server: for every environment whose adapter
// a resolve_adapter request resolved, the spec its predicts decode against
// and the workflow edition the runtime pinned it to.
//
// Ownership and threads: one table per server, created empty with the
// service state and shared by every Join stream. `entries` is touched only
// under a guard of `mutex`, held for one map operation at a time and never
// across an engine call; whoever also needs the engine lock takes it first.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "wire/contract_conversion.h"

namespace tavrel::model {

struct RouteSession {
  // The resolve request's selected edition as received (not trimmed);
  // absent when it sent none.
  std::optional<std::string> pinned_workflow_edition;
  // Converted once per resolve and shared read-only with every predict
  // that reads it; always has an action space.
  std::shared_ptr<const wire::EnvContract> route_spec;
};

struct RouteSessions {
  base::AsyncMutex mutex;
  std::map<std::string, RouteSession> entries;  // guarded by mutex
};

}  // namespace tavrel::model
