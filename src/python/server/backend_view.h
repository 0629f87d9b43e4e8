// BackendView: what one operation of a Python environment backend reads and
// changes of the backend's record, lent to it for the operation's whole run.
//
// The record owns every referent; the service's lock around the backend
// gives one operation at a time exclusive use of it, so the operations
// change `seen_warnings` and `last_timing` without a lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "base/runtime.h"
#include "env/server/conformance_check.h"
#include "python/core/python_api.h"
#include "python/telemetry/phase_profiler.h"
#include "spaces/space_spec.h"
#include "spaces/validation_policy.h"
#include "wire/join_timing.h"

namespace tavrel::python {

struct BackendView {
  // Runs the Python work on its blocking pool; the operations run on its
  // executor.
  base::Runtime& runtime;
  // The record's strong reference, borrowed: an operation adds a reference
  // of its own for the worker and never touches the object otherwise.
  PyObject* env;
  // The record's spaces, never null.
  const std::shared_ptr<const spaces::SpaceSpec>& observation_space;
  const std::shared_ptr<const spaces::SpaceSpec>& action_space;
  std::uint64_t num_envs;
  bool vector_api;
  bool native_values;
  spaces::ValidationPolicy policy;
  std::set<env::WarnedKey>& seen_warnings;
  const std::shared_ptr<PhaseProfiler>& profiler;
  wire::JoinTiming& last_timing;
};

}  // namespace tavrel::python
