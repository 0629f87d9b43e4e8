/*
 * Builds the TypeError text for an object of the wrong class and raises it, with None worded apart
 * from other objects.
 */
#include "python/core/instance_check.h"

#include <fmt/format.h>

#include "python/core/py_text.h"

namespace tavrel::python {

std::string not_an_instance_text(PyObject* object, std::string_view class_name) {
  // None has a type too, so it must be caught before the general wording.
  if (object == Py_None) return fmt::format("'None' is not an instance of '{}'", class_name);
  return fmt::format("'{}' object is not an instance of '{}'", type_qualified_name(Py_TYPE(object)), class_name);
}

std::unexpected<PyErrorSet> raise_not_an_instance(PyObject* object, std::string_view class_name) {
  return raise(PyExc_TypeError, not_an_instance_text(object, class_name));
}

}  // namespace tavrel::python
