// One level of the interpreter's recursion count, for native code that
// recurses over Python objects: a list that holds itself, or an iterable
// nesting without end, then ends as RecursionError instead of overflowing
// the native stack.
#pragma once

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

class RecursionGuard {
 public:
  // Enters one level (`where` completes the message "maximum recursion
  // depth exceeded{where}"); RecursionError when the limit is reached.
  static PyResult<RecursionGuard> enter(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) return py_error();
    return RecursionGuard();
  }
  RecursionGuard(RecursionGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  RecursionGuard& operator=(RecursionGuard&&) = delete;
  RecursionGuard(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (active_) Py_LeaveRecursiveCall();
  }

 private:
  RecursionGuard() = default;
  bool active_ = true;
};

}  // namespace tavrel::python
