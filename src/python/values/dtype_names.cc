/*
 * Turns an element type into the interned Python string of its NumPy name. The type passes through
 * leaf_dtype first, so Unspecified and Invalid have already become Float32 when the switch picks a
 * case.
 */
#include "python/values/dtype_names.h"

#include "python/core/py_attr.h"

namespace tavrel::python {

PyObject* dtype_name_object(spaces::DType dtype) {
  switch (leaf_dtype(dtype)) {
    case spaces::DType::Bool: return interned<"bool">();
    case spaces::DType::Uint8: return interned<"uint8">();
    case spaces::DType::Uint16: return interned<"uint16">();
    case spaces::DType::Uint32: return interned<"uint32">();
    case spaces::DType::Uint64: return interned<"uint64">();
    case spaces::DType::Int8: return interned<"int8">();
    case spaces::DType::Int16: return interned<"int16">();
    case spaces::DType::Int32: return interned<"int32">();
    case spaces::DType::Int64: return interned<"int64">();
    case spaces::DType::Float16: return interned<"float16">();
    case spaces::DType::Float64: return interned<"float64">();
    // Float32 has no case of its own and is answered here.
    default: return interned<"float32">();
  }
}

}  // namespace tavrel::python
