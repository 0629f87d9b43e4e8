// Attribute lookups and method calls by interned name, where a missing
// attribute is an answer rather than an error: the readers of Python values
// ask "does it have `tolist`?" and must tell absence (AttributeError) from a
// getter that raised.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// A string literal usable as a template argument.
template <std::size_t N>
struct LiteralName {
  char text[N];
  constexpr LiteralName(const char (&source)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = source[i];
  }
};

// The interned str for `Name`, made once per process and kept for good (null
// only when the interpreter could not allocate it). Needs the lock.
template <LiteralName Name>
PyObject* interned() {
  static PyObject* const name = PyUnicode_InternFromString(Name.text);
  return name;
}

// The attribute's value, or an empty reference when looking it up raised
// AttributeError (cleared); any other error is left set and returned.
PyResult<PyRef> lookup_attr(PyObject* object, PyObject* name);

// object.name(*args) through the vectorcall method protocol (a module's
// function is called without the module). Failure leaves the error set.
PyResult<PyRef> call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> args = {});

// A copy of the bytes `array.tobytes()` returns (an array already cast to
// the element type wanted). Failure leaves the error set.
PyResult<std::vector<std::byte>> tobytes_copy(PyObject* array);

// `numpy`, imported now (a repeat finds the module of the last import in
// sys.modules without the import machinery), or an
// empty reference when the import fails (that error is cleared, so code
// falls back to plain Python objects).
PyRef import_numpy_or_none();

// Whether the object is a NumPy boolean scalar (type `numpy.bool_` or
// `numpy.bool`), told by its type's name alone: NumPy is never imported for it.
bool is_numpy_bool(PyObject* object);

}  // namespace tavrel::python
