// Dropping Python references from threads that may not hold the interpreter lock.
//
// A Py_DECREF without the lock corrupts the interpreter, and a native thread
// (a runtime worker, a gRPC callback) often drops the last native holder of
// a Python object. Such a drop is queued instead, and the queue is emptied by
// the next thread that takes the lock through this component's scopes
// (gil.h), or by the interpreter itself through a pending call scheduled at
// the first queued drop, whichever comes first.
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

// Drops one reference to `object` (null is ignored): at once when this thread
// holds the interpreter lock, else queued as above. Any thread, never blocks
// on the lock.
void release_reference(PyObject* object) noexcept;

// Releases every queued reference. Needs the interpreter lock.
void drain_deferred_releases() noexcept;

}  // namespace tavrel::python
