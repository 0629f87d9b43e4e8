// The worker bodies that do the Python work of one environment operation:
// they take the interpreter lock for the whole body, call one method of
// the Python environment, convert its arguments and results, and time
// their phases on the backend's profiler.
//
// Run on a blocking worker thread that does not hold the lock. Every Python
// reference the body makes or is given (the environment included) is
// released before the lock is let go. A failure comes back as text, the
// exception rendered while the lock is still held ("ValueError: bad
// action"), so whoever reports it never needs the lock; once the
// interpreter is finalizing a body fails with "interpreter is finalizing"
// without taking it. The remote caller gets only that text, so a body that
// ends in a Python exception also logs it here, with its traceback: the
// ERROR event "environment call raised" (target
// "_tavrel::server::py_environment") with the fields op ("step", "reset",
// "render", "close"), error (the text) and traceback (traceback_text).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/core/py_ref.h"
#include "python/telemetry/phase_profiler.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"
#include "wire/join_timing.h"

namespace tavrel::python {

template <class T>
using BodyResult = std::expected<T, std::string>;

inline constexpr std::string_view kPyEnvironmentLogTarget = "_tavrel::server::py_environment";

inline constexpr std::string_view kInterpreterFinalizingText = "interpreter is finalizing";

// The environment and profiler every body is handed.
struct EnvCallTarget {
  PyRef env;
  std::shared_ptr<PhaseProfiler> profiler;
};

struct StepCall {
  EnvCallTarget target;
  std::optional<spaces::ValueTree> action;
  std::shared_ptr<const spaces::SpaceSpec> action_space;
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  std::uint64_t action_bytes = 0;
  bool native_values = false;
};

struct StepWork {
  spaces::ValueTree observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::optional<wire::InfoMap> infos;
  wire::JoinTiming timing;
};

struct VectorStepCall {
  EnvCallTarget target;
  std::vector<spaces::ValueTree> actions;
  std::shared_ptr<const spaces::SpaceSpec> action_space;
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  std::size_t num_envs = 0;
  bool native_values = false;
};

struct VectorStepWork {
  std::vector<spaces::ValueTree> observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  std::optional<wire::InfoMap> infos;
  std::uint64_t action_bytes = 0;
  std::uint64_t observation_bytes = 0;
  wire::JoinTiming timing;
};

struct ResetCall {
  EnvCallTarget target;
  std::optional<std::uint64_t> seed;
  std::optional<wire::InfoMap> options;
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  bool native_values = false;
};

struct ResetWork {
  spaces::ValueTree observation;
  std::optional<wire::InfoMap> infos;
  wire::JoinTiming timing;
};

struct VectorResetCall {
  EnvCallTarget target;
  std::vector<std::uint64_t> seeds;
  std::optional<wire::InfoMap> options;
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  std::size_t num_envs = 0;
  bool native_values = false;
};

struct VectorResetWork {
  std::vector<spaces::ValueTree> observations;
  std::optional<wire::InfoMap> infos;
  std::uint64_t observation_bytes = 0;
  wire::JoinTiming timing;
};

struct RenderWork {
  std::optional<std::vector<std::uint8_t>> frame;
  wire::JoinTiming timing;
};

// step(action) with the action decoded by the NumPy-or-Tensor leaf (None
// without one); phases decode_action (the bytes handed over), python_call,
// encode_obs (value_nbytes of the observation).
BodyResult<StepWork> run_step_blocking(StepCall call);

// step(batch) with the actions joined into one batched object (Tensor leaf
// when native_values, else NumPy); observations split into num_envs lanes.
BodyResult<VectorStepWork> run_vector_step_blocking(VectorStepCall call);

// reset(seed=..., options=...) with only the keywords given; a seed is
// passed as its 64 bits read signed.
BodyResult<ResetWork> run_reset_blocking(ResetCall call);

// As run_reset_blocking; one seed passes as an int, several as a list.
BodyResult<VectorResetWork> run_vector_reset_blocking(VectorResetCall call);

// render() as a PNG; without a `render` attribute no frame, no phase and a
// zero timing. With a `lane` (a vector environment's render) a tuple of
// frames, one per lane as Gymnasium returns them, or a list of them (not of
// rows: a list whose first item is a list or tuple is one frame), gives
// that lane's frame; ValueError "render returned {n} frames, none for
// env_index {lane}" past its end. Any other result is the whole vector's
// frame, whichever lane was asked for.
BodyResult<RenderWork> run_render_blocking(EnvCallTarget target, std::optional<std::size_t> lane = std::nullopt);

// close(); its result is ignored.
BodyResult<void> run_close_blocking(EnvCallTarget target);

}  // namespace tavrel::python
