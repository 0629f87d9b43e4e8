/*
 * Registers one callback with Python's atexit module that stops background servers, then finishes
 * video writers, then closes viewers, all without the interpreter lock.
 */
#include "python/server/exit_hook.h"

#include "python/core/fork_refusal.h"
#include "python/core/gil.h"
#include "python/core/py_ref.h"
#include "python/server/background_server_thread.h"
#include "python/viewer/open_at_exit.h"

namespace tavrel::python {
namespace {

bool g_exit_hook_registered = false;

PyObject* stop_open_work_at_exit(PyObject*, PyObject*) {
  {
    // Environment calls on other threads need the lock to finish, so waiting for them while
    // holding it could deadlock.
    GilRelease released;
    // A forked child's registry lists the parent's threads, not its own.
    if (!in_forked_child()) stop_background_servers();
    finish_open_video_writers();
    close_open_viewers();
  }
  Py_RETURN_NONE;
}

// Static because the function object keeps a pointer to it.
PyMethodDef kStopOpenWorkDefinition{"_stop_open_work", stop_open_work_at_exit, METH_NOARGS, nullptr};

}  // namespace

PyResult<void> register_exit_hook() {
  if (g_exit_hook_registered) return {};
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return py_error();
  PyRef hook = PyRef::steal(PyCFunction_New(&kStopOpenWorkDefinition, nullptr));
  if (!hook) return py_error();
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return py_error();
  // Set only after success, so a failed registration can be retried.
  g_exit_hook_registered = true;
  return {};
}

}  // namespace tavrel::python
