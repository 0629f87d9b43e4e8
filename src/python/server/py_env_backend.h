// PyEnvBackend: everything the environment service needs of one served
// Python environment object, read from the object once when it is wrapped.
//
// wrap_python_env checks the object (reset, step and close present),
// reads its lane count, its spaces (the per-lane `single_*` spaces of a
// vectorized environment where it has them), its id, metadata, render
// mode and autoreset mode, builds the contract the service announces and
// reads the validation policy. The single and vectorized backends
// (py_environment.h) each own one record.
//
// After construction only two fields change: `warned` grows and
// `last_call_timings` is replaced, both by the backend's operations, which
// have exclusive use of the record for their whole run (the service runs
// one operation at a time), so the record has no lock. The profiler is
// shared with the workers of those operations and takes samples from any
// thread.
//
// Release order: the profiler's summary (profiler_report: only when
// profiling is on and not already reported), then the environment
// reference (at once when the releasing thread holds the interpreter lock,
// otherwise at the next acquisition, deferred_release.h), then the rest.
// A record may therefore be released on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "env/server/conformance_check.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "python/telemetry/phase_profiler.h"
#include "spaces/space_spec.h"
#include "spaces/validation_policy.h"
#include "wire/contract_conversion.h"
#include "wire/join_timing.h"

namespace tavrel::python {

// The profiler component of a served environment.
inline constexpr std::string_view kEnvServerComponent = "env_server";
// The contract's id when the environment's `spec` names none as a str.
inline constexpr std::string_view kUnknownEnvId = "UnknownEnv-v1";

struct PyEnvBackend {
  PyEnvBackend() = default;
  PyEnvBackend(PyEnvBackend&&) noexcept = default;
  PyEnvBackend& operator=(PyEnvBackend&&) = delete;
  PyEnvBackend(const PyEnvBackend&) = delete;
  PyEnvBackend& operator=(const PyEnvBackend&) = delete;
  ~PyEnvBackend();

  // What the service announces: id, copies of the two spaces, metadata,
  // num_envs (saturated to 32 bits), render mode ("" for none) and the
  // autoreset mode (wire numbering).
  wire::EnvContract contract;
  // The phases of the latest successful step or render, for the service's
  // adapters (VectorEnv::phase_timings); all zero at construction.
  wire::JoinTiming last_call_timings;
  // The per-lane spaces as converted from the Python space objects, never
  // null once wrapped. Shared rather than copied with each operation's
  // worker, which may outlive the record when its operation is dropped.
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  std::shared_ptr<const spaces::SpaceSpec> action_space;
  // The wrapped environment: one strong reference.
  PyRef env;
  // Made for kEnvServerComponent before the lock is taken.
  std::shared_ptr<PhaseProfiler> profiler;
  // The (label, path) pairs already warned about; empty at construction.
  std::set<env::WarnedKey> warned;
  // `num_envs` as read, 1 without the attribute.
  std::uint64_t num_envs = 1;
  // The object has `single_observation_space`, `single_action_space` or `num_envs`.
  bool vector_api = false;
  // The server's argument, handed to every step and reset body.
  bool native_values = false;
  // Read once, at construction (env::validation_policy_from_env).
  spaces::ValidationPolicy policy = spaces::ValidationPolicy::Warn;
};

// Builds the record for `env`. Takes the interpreter lock itself
// (re-entrantly: a caller that holds it may call). Failures, as the Python
// error set on the calling thread, so only a caller that holds the lock
// can raise them (everything built so far released, the environment's
// reference count as it was):
//   TypeError "env must have a 'reset' method" (then 'step', then 'close');
//   a lookup that raises anything but AttributeError: that exception;
//   `num_envs` not an unsigned 64-bit integer by the index protocol: the
//     conversion's TypeError or OverflowError;
//   a space object spec_from_gym_space cannot convert: its exception;
//   bad metadata, render mode or autoreset mode: the reader's exception.
// A `spec.id` that is not a str gives kUnknownEnvId, its conversion error dropped.
PyResult<PyEnvBackend> wrap_python_env(PyObject* env, bool native_values);

}  // namespace tavrel::python
