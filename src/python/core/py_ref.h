// PyRef: one owned strong reference to a Python object.
//
// Move-only. Dropping it with the interpreter lock held releases the
// reference at once; dropping it on a thread without the lock queues the
// release (deferred_release.h), so native holders of Python objects may die
// anywhere.
#pragma once

#include <utility>

#include "python/core/deferred_release.h"
#include "python/core/python_api.h"

namespace tavrel::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a reference the caller owns (a "new reference" result).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object. Needs the lock.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // Another reference to the same object. Needs the lock.
  PyRef share() const { return borrow(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (a "new reference" return).
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { release_reference(std::exchange(object_, nullptr)); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace tavrel::python
