/*
 * Creates the exception classes on demand. Each accessor keeps its own function-local static slot
 * and hands it to exception_slot, which returns the stored class or creates and stores one. The
 * two derived accessors call tavrel_exception first, so the base exists before a subclass is built
 * from it, and a failure there is passed on with its error still set.
 */
#include "python/module/exceptions.h"

#include "python/core/captured_exception.h"

namespace tavrel::python {
namespace {

// Slots are filled under the interpreter lock; the first class stored wins.
PyResult<PyObject*> exception_slot(PyObject*& slot, const char* qualified_name, const char* doc, PyObject* base) {
  if (slot != nullptr) return slot;
  PyObject* created = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (created == nullptr) {
    CapturedException error = CapturedException::fetch();
    return raise(PyExc_RuntimeError, "Failed to initialize new exception type. " + error.text());
  }
  // Tested again because creating a class can run Python code and let another thread fill the slot
  // meanwhile. The late copy is dropped, so both callers get the same class.
  if (slot == nullptr) {
    slot = created;  // owned by the slot for the process lifetime
  } else {
    Py_DECREF(created);
  }
  return slot;
}

}  // namespace

PyResult<PyObject*> tavrel_exception() {
  static PyObject* slot = nullptr;
  return exception_slot(slot, "_tavrel.TavrelException", "Base exception for Tavrel errors", PyExc_RuntimeError);
}

PyResult<PyObject*> protocol_exception() {
  static PyObject* slot = nullptr;
  auto base = tavrel_exception();
  if (!base) return py_error();
  return exception_slot(slot, "_tavrel.ProtocolException",
                        "Protocol-level errors (generation mismatch, invalid messages)", *base);
}

PyResult<PyObject*> environment_exception() {
  static PyObject* slot = nullptr;
  auto base = tavrel_exception();
  if (!base) return py_error();
  return exception_slot(slot, "_tavrel.EnvironmentException",
                        "Environment-level errors (from the spaces environment)", *base);
}

}  // namespace tavrel::python
