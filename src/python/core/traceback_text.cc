/*
 * Walks an exception's traceback chain from the outermost entry inward and formats one line for
 * each frame it keeps. The small helpers turn a failed lookup into an empty reference or "?" and
 * clear its error, so one unreadable part costs only its own field. The caller's pending error is
 * set aside for the whole walk and put back at the end.
 */
#include "python/core/traceback_text.h"

#include <fmt/format.h>

#include <deque>
#include <string_view>

#include "python/core/captured_exception.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"

namespace tavrel::python {
namespace {

// `object.name`, or an empty reference (the error cleared).
PyRef attribute_or_empty(PyObject* object, const char* name) {
  // Accepting null lets lookups be chained: if tb_frame fails, the code, file and function lookups
  // all come back empty.
  if (object == nullptr) return PyRef();
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) PyErr_Clear();
  return value;
}

std::string str_or_unknown(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return "?";
  auto utf8 = str_to_utf8(object);
  if (!utf8) {
    PyErr_Clear();
    return "?";
  }
  return std::string(*utf8);
}

std::string line_or_unknown(PyObject* number) {
  if (number == nullptr || !PyLong_Check(number)) return "?";
  const long long line = PyLong_AsLongLong(number);
  // -1 is also a legal result, so only a pending error tells a failed conversion from a real -1.
  if (line == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return "?";
  }
  return std::to_string(line);
}

// "  File "{file}", line {n}, in {function}" of one traceback entry.
std::string frame_line(PyObject* entry) {
  PyRef frame = attribute_or_empty(entry, "tb_frame");
  PyRef code = attribute_or_empty(frame.get(), "f_code");
  PyRef file = attribute_or_empty(code.get(), "co_filename");
  PyRef function = attribute_or_empty(code.get(), "co_name");
  PyRef line = attribute_or_empty(entry, "tb_lineno");
  return fmt::format("  File \"{}\", line {}, in {}\n", str_or_unknown(file.get()), line_or_unknown(line.get()),
                     str_or_unknown(function.get()));
}

}  // namespace

std::string traceback_text(PyObject* exception) {
  // Set aside whatever error is pending, so the walk's own lookups neither
  // see nor lose it.
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_traceback = nullptr;
  // This clears the indicator and hands over three references, any of which may be null.
  // PyErr_Restore below takes them back, so a return added in between would leak them and lose the
  // error.
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  std::deque<std::string> frames;
  std::size_t left_out = 0;
  PyRef entry = PyRef::steal(PyException_GetTraceback(exception));
  // The reference is empty when the exception has no traceback or a tb_next lookup failed; None
  // marks the normal end of the chain.
  while (entry && entry.get() != Py_None) {
    frames.push_back(frame_line(entry.get()));
    // Dropping from the front keeps the newest entries: with 100 frames, the last 64 stay and
    // left_out ends at 36.
    if (frames.size() > kTracebackFrameLimit) {
      frames.pop_front();
      ++left_out;
    }
    // The next entry is fetched with its own reference before the assignment releases the current
    // one.
    entry = attribute_or_empty(entry.get(), "tb_next");
  }
  std::string text;
  if (!frames.empty()) {
    text = "Traceback (most recent call last):\n";
    if (left_out > 0) text += fmt::format("  ... {} earlier frames left out\n", left_out);
    for (const std::string& line : frames) text += line;
  }
  text += exception_text(exception);
  PyErr_Restore(pending_type, pending_value, pending_traceback);
  return text;
}

}  // namespace tavrel::python
