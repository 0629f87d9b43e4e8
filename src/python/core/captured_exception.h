// Taking the interpreter's current exception out of the error indicator,
// holding it as a value, and rendering it as text.
#pragma once

#include <string>
#include <string_view>

#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// "{qualified type name}: {str(exception)}", or
// "{qualified type name}: <exception str() failed>" when str() raises (that
// second error is cleared). Needs the lock; `exception` is an instance.
std::string exception_text(PyObject* exception);

// The exception taken from the error indicator, normalised to an instance.
class CapturedException {
 public:
  // Takes (and clears) the current error; the indicator must be set.
  static CapturedException fetch();

  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  // Whether the exception is an instance of `type` (a class or a tuple of them).
  bool matches(PyObject* type) const;
  // exception_text of the value.
  std::string text() const;
  // Puts the exception back into the error indicator.
  void restore() &&;

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// With an error set: adds the note "while processing '{parameter}'" to it
// (through the exception's add_note) and leaves it set. A failure to add the
// note is cleared; the original error always stays.
void add_parameter_note(std::string_view parameter);

}  // namespace tavrel::python
