// The two process-wide asynchronous runtimes of the Python side: one for the
// environment clients, one for the model side (the model client, serving a
// Python model, local runs).
//
// Each is built on first use, with the default worker count and its I/O and
// timers, into a once-only slot, and is never destroyed: its threads live
// until the process ends, so nothing has to be joined while the interpreter
// exits. A build that fails leaves the slot empty, and the next call tries
// again.
//
// Any thread, with or without the interpreter lock; concurrent first callers
// wait for the one build. In a process forked after the network threads
// started both fail with the fork refusal (fork_refusal.h).
#pragma once

#include <expected>

#include "base/runtime.h"
#include "python/core/error_to_py.h"

namespace tavrel::python {

// RuntimeError "failed to build shared tavrel client runtime: {reason}" when
// the runtime cannot be built.
std::expected<base::Runtime*, PyExceptionValue> shared_client_runtime();

// RuntimeError "failed to build shared tavrel model runtime: {reason}".
std::expected<base::Runtime*, PyExceptionValue> shared_model_runtime();

}  // namespace tavrel::python
