// What a served environment's `step` and `reset` return, read into plain
// records. Both the Gymnasium forms (five step values, an (obs, info) reset
// pair) and the legacy Gym ones (four step values with "done", the
// observation alone from reset) are accepted. Observations and infos stay
// Python objects here; the value codec and the metadata conversion read them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

struct EnvStepResult {
  PyRef observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  PyRef info;
};

struct VectorEnvStepResult {
  PyRef observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  PyRef infos;
};

struct EnvResetResult {
  PyRef observation;
  PyRef info;  // a dict, None, or a new empty dict
};

// A tuple (TypeError naming tuple otherwise) of five values, or four legacy
// values whose info may carry "TimeLimit.truncated" (read only when done is
// true); any other length: ValueError "env.step() must return 4 legacy Gym
// values or 5 Gymnasium values, got {n}". Flags must be bools (NumPy's
// too): TypeError naming bool otherwise; rewards go through the float protocol.
PyResult<EnvStepResult> step_result_from_py(PyObject* result);

// The same for a vectorized environment of `lanes` lanes: rewards, flags and
// done are lists; a legacy "TimeLimit.truncated" is a list of bools, an
// array (through tolist), or one bool for every lane.
PyResult<VectorEnvStepResult> vector_step_result_from_py(PyObject* result, std::size_t lanes);

// A pair (observation, None or dict) is split, unless the spec is a Tuple
// space and the first item does not encode under it: then, as for any
// other value, the whole value is the observation and the info an empty
// dict. With `lanes` (a vectorized reset) the first item is tried as a
// batch of that many lanes.
PyResult<EnvResetResult> reset_result_from_py(PyObject* result, const spaces::SpaceSpec& observation_space,
                                              std::optional<std::size_t> lanes);

}  // namespace tavrel::python
