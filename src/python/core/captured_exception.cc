/*
 * Moves the interpreter's pending exception into owned references and back, and renders it as
 * text. fetch() empties the error indicator, so Python calls made while the exception is held,
 * such as str() or add_note, can fail and be cleared without touching it. restore() then ends the
 * round trip.
 */
#include "python/core/captured_exception.h"

#include <fmt/format.h>

#include "python/core/py_text.h"

namespace tavrel::python {

std::string exception_text(PyObject* exception) {
  const std::string type_name = type_qualified_name(Py_TYPE(exception));
  PyRef text = PyRef::steal(PyObject_Str(exception));
  if (!text) {
    PyErr_Clear();
    return fmt::format("{}: <exception str() failed>", type_name);
  }
  auto utf8 = str_to_utf8(text.get());
  if (!utf8) {
    PyErr_Clear();
    return fmt::format("{}: <exception str() failed>", type_name);
  }
  return fmt::format("{}: {}", type_name, *utf8);
}

CapturedException CapturedException::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising does not attach the traceback to the instance, so it is set here for code that
  // sees only value().
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  CapturedException captured;
  captured.type_ = PyRef::steal(type);
  captured.value_ = PyRef::steal(value);
  captured.traceback_ = PyRef::steal(traceback);
  return captured;
}

bool CapturedException::matches(PyObject* type) const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), type);
}

std::string CapturedException::text() const {
  if (!value_) return "<no exception>";
  return exception_text(value_.get());
}

void CapturedException::restore() && {
  // PyErr_Restore takes over all three references, so they are given up here instead of lent.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void add_parameter_note(std::string_view parameter) {
  if (!PyErr_Occurred()) return;
  CapturedException error = CapturedException::fetch();
  if (error.value() != nullptr) {
    const std::string note = fmt::format("while processing '{}'", parameter);
    PyRef note_text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    PyRef result;
    if (note_text) result = PyRef::steal(PyObject_CallMethod(error.value(), "add_note", "O", note_text.get()));
    // A null result covers both failures: text that is not valid UTF-8, and an add_note call that
    // raised.
    if (!result) PyErr_Clear();
  }
  std::move(error).restore();
}

}  // namespace tavrel::python
