// The refusal every instance check of the module gives for an object of the
// wrong class: a TypeError naming the object's type and the wanted class.
#pragma once

#include <string>
#include <string_view>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// "'{type}' object is not an instance of '{class_name}'" ({type}: the
// object's type's qualified name), or "'None' is not an instance of
// '{class_name}'" for None.
std::string not_an_instance_text(PyObject* object, std::string_view class_name);

// Raises TypeError with not_an_instance_text.
std::unexpected<PyErrorSet> raise_not_an_instance(PyObject* object, std::string_view class_name);

}  // namespace tavrel::python
