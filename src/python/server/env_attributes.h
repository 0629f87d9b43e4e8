// The attributes of a served environment read once when it is wrapped:
// `metadata`, `render_mode`, and the autoreset mode kept in
// `metadata["autoreset_mode"]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "wire/info_map.h"

namespace tavrel::python {

// Nothing without the attribute or when it is None; else the metadata
// conversion of its value.
PyResult<std::optional<wire::InfoMap>> read_env_metadata(PyObject* env, const char* attribute);

// Nothing without `render_mode` or when it is None; else it must be a str.
PyResult<std::optional<std::string>> read_render_mode(PyObject* env);

// wire::kAutoresetNextStep or wire::kAutoresetDisabled: DISABLED without
// `metadata`, without the key, or when the lookup raises; the entry (an
// AutoresetMode member through its `value`, or a str) must be "NextStep" or
// "Disabled". "SameStep", None, a non-text and any other text are refused
// with ValueError texts that say what to set.
PyResult<std::int32_t> read_autoreset_mode(PyObject* env);

}  // namespace tavrel::python
