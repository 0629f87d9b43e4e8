// How the adapter application's calls into Python run: on whichever native
// thread applies the plan (a blocking worker of the engine, or the thread
// that drives a local run), never holding the interpreter lock before.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "python/core/captured_exception.h"
#include "python/core/gil.h"
#include "python/core/py_error.h"
#include "python/core/signal_exception_catch.h"
#include "python/server/blocking_calls.h"

namespace tavrel::python {

// Runs `body` (giving a PyResult<T>) with the interpreter lock taken for it,
// and renders its failure while the lock is still held: "{type}: {text}" of
// the exception, so no caller needs the lock to report it. Every Python
// reference the body makes must go before it returns. Once the interpreter
// is finalizing the lock is not taken and the call fails with
// "interpreter is finalizing". `observe` (called with the lock held, given
// the CapturedException) sees the exception first, unless it was a signal
// handler's.
template <class Body, class Observe>
auto with_python_lock(Body&& body, Observe&& observe)
    -> std::expected<typename std::invoke_result_t<Body&>::value_type, std::string> {
  GilAcquire gil(GilAcquire::UnlessExiting{});
  if (!gil.held()) return std::unexpected(std::string(kInterpreterFinalizingText));
  auto result = body();
  if (result) return std::move(*result);
  if (!PyErr_Occurred()) return std::unexpected(std::string("the Python call failed without an exception"));
  // A signal handler's exception, raised here because this thread drives
  // the work that made the call, is its driver's to raise.
  if (auto caught = catch_signal_exception()) return std::unexpected(std::move(*caught));
  const CapturedException error = CapturedException::fetch();
  observe(error);
  return std::unexpected(error.text());
}

template <class Body>
auto with_python_lock(Body&& body) -> std::expected<typename std::invoke_result_t<Body&>::value_type, std::string> {
  return with_python_lock(std::forward<Body>(body), [](const CapturedException&) {});
}

}  // namespace tavrel::python
