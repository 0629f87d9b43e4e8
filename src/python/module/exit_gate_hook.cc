/*
 * Wraps close_exit_gate in a built-in function and hands it to Python's atexit, with a
 * process-wide flag keeping later calls from adding it again.
 */
#include "python/module/exit_gate_hook.h"

#include "python/core/gil.h"
#include "python/core/py_ref.h"

namespace tavrel::python {
namespace {

bool g_exit_gate_hook_registered = false;

PyObject* close_exit_gate_at_exit(PyObject*, PyObject*) {
  close_exit_gate();
  Py_RETURN_NONE;
}

// Static because the function object keeps a pointer to its definition for its whole life.
PyMethodDef kCloseExitGateDefinition{"_close_exit_gate", close_exit_gate_at_exit, METH_NOARGS, nullptr};

}  // namespace

PyResult<void> register_exit_gate_hook() {
  if (g_exit_gate_hook_registered) return {};
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return py_error();
  PyRef hook = PyRef::steal(PyCFunction_New(&kCloseExitGateDefinition, nullptr));
  if (!hook) return py_error();
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return py_error();
  // Set only once atexit has accepted the hook, so after a failure the next call tries again.
  g_exit_gate_hook_registered = true;
  return {};
}

}  // namespace tavrel::python
