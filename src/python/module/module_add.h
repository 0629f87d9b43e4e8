// The add step through which every name reaches the module: the name is
// appended to the module's `__all__` list first, then set as an attribute.
//
// `__all__` missing (AttributeError) becomes a new list; a list or list
// subclass is used as it is; anything else is refused with TypeError
// "'{type}' object is not an instance of 'list'". Because the name is
// appended first, a failing attribute set leaves it in `__all__`.
#pragma once

#include <string_view>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// Adds `value` (an existing object, one new reference taken) under `name`.
PyResult<void> module_add_object(PyObject* module, std::string_view name, PyObject* value);

// Adds a str attribute.
PyResult<void> module_add_str(PyObject* module, std::string_view name, std::string_view value);

// Builds a built-in function bound to the module from a static method
// definition (its __self__ the module, its __module__ the module's
// __name__) and adds it under its own __name__.
PyResult<void> module_add_function(PyObject* module, PyMethodDef* definition);

}  // namespace tavrel::python
