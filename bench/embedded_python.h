// An interpreter embedded in a benchmark, with the module's body run into a
// fresh `_tavrel` module: the Python side of a benchmark is a script run
// once against it, its names kept in one globals dict the benchmark reads.
#pragma once

#include "python/core/python_api.h"
#include "python/module/tavrel_module.h"

namespace tavrel::bench {

// Starts the interpreter and runs `script` with `t` bound to the module.
// The script's globals, or null when the module or the script failed (the
// Python error is left set).
inline PyObject* start_embedded_python(const char* script) {
  Py_InitializeEx(0);
  PyObject* module = PyModule_New("_tavrel");
  if (module == nullptr || tavrel::python::tavrel_exec_module(module) != 0) return nullptr;
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "t", module);
  PyObject* ran = PyRun_String(script, Py_file_input, globals, globals);
  if (ran == nullptr) return nullptr;
  Py_DECREF(ran);
  return globals;
}

}  // namespace tavrel::bench
