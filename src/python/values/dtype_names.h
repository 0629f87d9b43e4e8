// Element type names as Python sees them: the NumPy names "bool" ...
// "float64", with Unspecified (and any code that names no type) read as
// float32, the type the codecs write for it.
#pragma once

#include <string_view>

#include "python/core/python_api.h"
#include "spaces/dtype.h"

namespace tavrel::python {

// The element type the codecs use: Unspecified (and Invalid) read as Float32.
inline spaces::DType leaf_dtype(spaces::DType dtype) {
  return dtype == spaces::DType::Unspecified || dtype == spaces::DType::Invalid ? spaces::DType::Float32 : dtype;
}

// "bool" ... "float64"; "float32" for Unspecified.
inline std::string_view dtype_numpy_name(spaces::DType dtype) { return spaces::dtype_text_name(leaf_dtype(dtype)); }

// dtype_numpy_name as an interned str, made once per name for the process
// (null only when the interpreter could not allocate it). Needs the lock.
PyObject* dtype_name_object(spaces::DType dtype);

}  // namespace tavrel::python
