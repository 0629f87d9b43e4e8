// The function-pointer cast every method table needs: CPython stores
// METH_FASTCALL, METH_NOARGS and getter functions as a PyCFunction and calls
// them through the right type again. Going through void (*)() keeps
// -Wcast-function-type quiet about a cast the API requires.
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

template <auto Function>
PyCFunction as_py_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

}  // namespace tavrel::python
