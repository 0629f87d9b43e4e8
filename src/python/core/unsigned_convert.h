// Conversions of integer arguments into unsigned widths.
//
// An argument of an unsigned parameter goes through the index protocol, as
// every integer argument does (int, bool, NumPy integer scalars; a float is
// refused by the protocol's own TypeError). A value outside the width's
// range, negative ones included, is refused with TypeError
// "{value} is out of range for an unsigned {bits}-bit integer (0 to {max})":
// the module's binding treats a value it cannot hold like an argument of the
// wrong type. Errors are left set for the caller, which adds the parameter
// note.
#pragma once

#include <cstddef>
#include <cstdint>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// `bits` is 8, 16, 32 or 64.
PyResult<std::uint64_t> convert_unsigned(PyObject* object, unsigned bits);

PyResult<std::uint8_t> convert_uint8(PyObject* object);
PyResult<std::uint16_t> convert_uint16(PyObject* object);
PyResult<std::uint32_t> convert_uint32(PyObject* object);
// 64 bits with this refusal: convert_unsigned(object, 64). (arg_convert's
// convert_uint64 keeps the interpreter's own OverflowError instead.)

}  // namespace tavrel::python
