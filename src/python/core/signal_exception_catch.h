// SignalExceptionCatch: the exceptions of Python signal handlers that run
// inside Python calls made on a thread that drives native work itself.
//
// A thread waiting for native work normally sits outside Python and checks
// signals between ticks, so a handler's exception (KeyboardInterrupt for
// Ctrl+C, SystemExit from a handler that calls sys.exit) is raised by the
// wait. When the main thread runs that work itself, including its Python
// calls (a local run's model calls run inline on the caller), the handler
// runs inside whichever call is in progress and its exception escapes that
// call instead. Those calls turn exceptions into error texts
// (with_python_lock); while a catch is in scope on this thread, one that is
// a BaseException but not an Exception is kept here for the driver to raise
// once the work has stopped, and the scope's `on_caught` is told at once so
// the work stops. Its text still goes back to the call as before. An
// Exception subclass is a failure of the call itself and is left alone.
//
// Ownership and threads: a scope belongs to the thread that made it (a
// nested one stands in for the outer one until it ends) and sees only that
// thread's calls; made, taken from and destroyed with the lock held,
// caught() read without it. Only the first exception is kept.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "python/core/captured_exception.h"

namespace tavrel::python {

class SignalExceptionCatch {
 public:
  // `on_caught` runs on this thread, with the lock held, when the first
  // exception is kept; it must not touch Python.
  explicit SignalExceptionCatch(std::function<void()> on_caught);
  ~SignalExceptionCatch();
  SignalExceptionCatch(const SignalExceptionCatch&) = delete;
  SignalExceptionCatch& operator=(const SignalExceptionCatch&) = delete;

  // Whether an exception has been kept; no lock needed.
  bool caught() const { return caught_; }
  // The kept exception (once), the lock held.
  std::optional<CapturedException> take();

 private:
  friend std::optional<std::string> catch_signal_exception();

  std::function<void()> on_caught_;
  std::optional<CapturedException> kept_;
  bool caught_ = false;
  SignalExceptionCatch* outer_;
};

// With the lock held and an error set: when a catch is in scope on this
// thread and the error is not an Exception, moves it into the catch (the
// indicator is then clear) and gives its text ("{type}: {message}");
// otherwise nullopt and the error stays set. A second such error while one
// is kept is cleared too, its text given.
std::optional<std::string> catch_signal_exception();

}  // namespace tavrel::python
