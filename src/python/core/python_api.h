// The one way this component includes the CPython API: with
// PY_SSIZE_T_CLEAN, so "#" formats take Py_ssize_t lengths.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
