// Conversion between SpaceSpec values and the space objects of Gymnasium
// (or, when it does not import, the older Gym), in both directions. The
// module is imported on every call, so an environment that installs one
// later is seen; Dict and Tuple recurse through both directions.
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

// `gymnasium.spaces`, else `gym.spaces` (the first import error dropped, the
// second raised).
PyResult<PyRef> gym_spaces_module();

// A Gymnasium space for the spec. ValueError "spec missing" (no kind),
// "missing bounds" (a Box without bounds), "DictSpec.keys/spaces length
// mismatch"; the errors of the Python calls pass through.
PyResult<PyRef> spec_to_gym_space(const spaces::SpaceSpec& spec);

// The spec of a space object: a copy of the spec of a SpaceSpec or Space
// without importing anything; else the first of Box, Discrete,
// MultiBinary, MultiDiscrete, Text, Dict, Tuple of the module that the
// object is an instance of; TypeError "Unsupported space type: {name}"
// for none. Validation refusals raise ValueError "{path}: {message}". A
// MultiDiscrete keeps its dtype (int64 when it names none) and its start
// (none from an older Gym), and converts back with both.
PyResult<spaces::SpaceSpec> spec_from_gym_space(PyObject* space);

}  // namespace tavrel::python
