// The wait of PyModel.run_local: the calling thread runs the local run
// itself, without the interpreter lock, and checks Python signals every
// 100 ms.
//
// The run is a base::CallerTask on the model runtime, driven in slices of
// 100 ms: its route driver, its environment client's calls and the
// engine's blocking jobs (the model's Python calls, which take the lock on
// this thread) all run here, so a step hands nothing to another thread but
// the environment's own call. Between slices the thread takes the lock just
// for PyErr_CheckSignals while the run goes on on the runtime's threads
// (blocking jobs on its pool) until the next slice.
//
// A signal stops the run as it does for any waiting thread: the handler's
// exception is kept, the token triggered once, and the thread runs the run
// to its end (route shut down, engine closed) with no further checks; the
// run's outcome is dropped. On the main thread a handler may also run
// inside one of the model's Python calls made here; the exception that
// escapes that call (one that is not an Exception: KeyboardInterrupt,
// SystemExit) is taken the same way (signal_exception_catch.h).
//
// A thread already driving a local run (a model's Python call that starts
// another) or one that runs runtime work waits instead for the run spawned
// on the runtime's threads (wait_interruptible_until_stopped).
#pragma once

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "base/runtime.h"
#include "python/client/blocking_call.h"
#include "runtime/route_driver.h"

namespace tavrel::python {

// Called and returning with the lock held.
WaitOutcome<runtime::RouteRunOutput> wait_for_local_run(base::Runtime& runtime,
                                                        asio::awaitable<ServiceResult<runtime::RouteRunOutput>> run,
                                                        const base::CancelSignal& token);

}  // namespace tavrel::python
