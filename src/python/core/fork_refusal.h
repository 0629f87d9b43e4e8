// The Python side of a fork after the network threads started
// (base/fork_watch.h): every call that would use gRPC, a shared runtime or
// a server's runtime fails at once, before it touches anything, with
// RuntimeError and base::kForkedChildText, which names the fork and the
// 'spawn' and 'forkserver' start methods; an object holding such state
// that the child releases leaks it (its memory is the child's copy, but its
// descriptors, queues and gRPC objects are the parent's too).
#pragma once

#include "python/core/error_to_py.h"
#include "python/core/py_error.h"

namespace tavrel::python {

// RuntimeError with base::kForkedChildText. Any thread, without the lock.
PyExceptionValue forked_child_refusal();

// True in such a child. Any thread, without the lock.
bool in_forked_child() noexcept;

// Raises the refusal (the lock held) in such a child; nothing otherwise.
PyResult<void> refuse_in_forked_child();

}  // namespace tavrel::python
