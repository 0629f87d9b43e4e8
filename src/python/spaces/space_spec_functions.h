// The eight module functions that make SpaceSpec objects: one per kind,
// plus space_spec_from_gym_space.
#pragma once

#include <expected>
#include <span>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"
#include "spaces/validation_error.h"

namespace tavrel::python {

// A new SpaceSpec for a built spec, or ValueError "{path}: {message}" for
// the constructor's refusal.
PyResult<PyRef> finish_space_spec(std::expected<spaces::SpaceSpec, spaces::ValidationError> built);

// The method definitions, in registration order: space_spec_from_gym_space,
// box_space_spec, discrete_space_spec, multi_binary_space_spec,
// multi_discrete_space_spec, text_space_spec, dict_space_spec, tuple_space_spec.
std::span<PyMethodDef> space_spec_function_definitions();

}  // namespace tavrel::python
