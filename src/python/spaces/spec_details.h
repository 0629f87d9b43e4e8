// Plain dictionaries describing a spec (`SpaceSpec._to_dict`,
// `SpaceSpec._details`, the spaces of `EnvContract.to_dict`) and the dtype
// conversions every Python-facing space entry shares.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/dtype.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

// "box", "discrete", "multi_binary", "multi_discrete", "text", "dict",
// "tuple", or "unknown" for a spec without a kind.
std::string_view space_kind_name(const spaces::SpaceSpec& spec);

// {"kind", "shape", "dtype", "details"} in that order, the details with
// children as nested spec dictionaries.
PyResult<PyRef> spec_to_py_dict(const spaces::SpaceSpec& spec);

// The kind's details ("bounds_kind", "low", "high" / "n", "start" / "size"
// or "dims" / "nvec", and "start" when one is set / "min_length",
// "max_length", "charset" / "spaces");
// children as new SpaceSpec objects or as spec dictionaries. ValueError
// "space spec is missing" for a spec without a kind.
PyResult<PyRef> spec_details_to_py(const spaces::SpaceSpec& spec, bool children_as_objects);

// Typed bound bytes decoded into a list of bool, int (unsigned for Uint64)
// or float; ValueError with the scalar error's text when they do not decode.
PyResult<PyRef> typed_bounds_to_py(std::span<const std::byte> bytes, spaces::DType dtype);

// `fallback` for None (or no argument); else a str, lower-cased in ASCII,
// that must name a dtype (ValueError "unsupported dtype {lowered}").
// Errors are left for the caller's parameter note.
PyResult<spaces::DType> parse_spec_dtype(PyObject* dtype, spaces::DType fallback);

// The dtype of a dtype-like object: its `name` when that is a str, else
// str() of the object (whose error is raised), fully lower-cased; a name
// that names no dtype gives Unspecified.
PyResult<spaces::DType> dtype_from_py(PyObject* object);

// numpy.dtype(dtype_numpy_name(dtype)); an import failure is raised.
PyResult<PyRef> numpy_dtype(spaces::DType dtype);

}  // namespace tavrel::python
