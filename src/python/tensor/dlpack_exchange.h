// DLPack exchange of a Tensor: `__dlpack__` and `__dlpack_device__` export
// the tensor (or a copy) as a capsule without moving element data, the
// static `from_dlpack` imports any producer's capsule into fresh storage.
//
// An exported capsule is unconsumed (its first name; its destructor calls
// the deleter), consumed (renamed "used_..." by a consumer, who now owns it
// and calls the deleter) or released (deleter called once). The export
// record holds the tensor's storage, not the Python object, so the memory
// outlives the Tensor and may be released on any thread.
#pragma once

#include <cstddef>

#include "python/core/python_api.h"

namespace tavrel::python {

PyObject* tensor_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tensor_dlpack_device(PyObject* self, PyObject* unused);
PyObject* tensor_from_dlpack(PyObject* unused, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Export records not yet released by their deleter (any thread), so tests
// can see that every capsule is freed exactly once.
std::size_t live_dlpack_exports();

}  // namespace tavrel::python
