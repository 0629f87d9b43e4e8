// Metadata maps (infos, reset options, environment metadata) between
// wire::InfoMap and plain Python objects.
//
// From Python the conversion is strict: a value without an obvious metadata
// form is refused with a message that says what to do, never stringified
// in silence. To Python every map becomes a dict in key order.
#pragma once

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "wire/info_map.h"

namespace tavrel::python {

// A new dict, one entry per map entry in the map's (byte) key order.
PyResult<PyRef> meta_map_to_py(const wire::InfoMap& map);

// None, bool, int, float, str, bytes, list or dict.
PyResult<PyRef> meta_value_to_py(const wire::InfoValue& value);

// The normalised object (normalize_py_value) must be a dict with str keys
// (TypeError with the instance-check text naming dict or str); each value
// through py_to_meta_value. The first failure ends the call.
PyResult<wire::InfoMap> py_dict_to_meta_map(PyObject* object);

// After normalisation, the first rule that applies: None; bytes; dict (as
// above); list and tuple item by item; a bool (NumPy's too); a signed
// 64-bit integer; a float (large ints land here); a str; the object's
// `value` when it is another object that converts (enum members); its
// `name` when that is another object and a str; else TypeError "value of
// type '{name}' is not supported in Tavrel metadata; pass the dict through
// tavrel.sanitize_metadata(...) to stringify unsupported values".
// Structures nesting deeper than the interpreter's recursion limit (a list
// holding itself) raise RecursionError.
PyResult<wire::InfoValue> py_to_meta_value(PyObject* object);

}  // namespace tavrel::python
