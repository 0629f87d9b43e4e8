// Running one model call (or a run of them) on the runtime's blocking pool,
// with nothing escaping into the awaiting coroutine but a ServiceError.
//
// An exception thrown by the work, or a runtime that has stopped before the
// work could be queued, becomes Internal "{task} task panicked: {text}".
// The work owns whatever it touches (it is moved into the job, which the
// pool keeps alive): a caller that abandons the wait leaves it to finish on
// its thread.
#pragma once

#include <exception>
#include <expected>
#include <string_view>
#include <utility>

#include <asio.hpp>
#include <fmt/format.h>

#include "base/caller_loop.h"
#include "base/runtime.h"
#include "wire/service_error.h"

namespace tavrel::model::internal {

inline wire::ServiceError task_panicked(std::string_view task, std::string_view text) {
  return wire::ServiceError::internal(fmt::format("{} task panicked: {}", task, text));
}

// The error of a task asked for once the runtime has shut down.
inline wire::ServiceError task_after_shutdown(std::string_view task) {
  return task_panicked(task, base::RuntimeError{base::RuntimeError::Code::kShutDown, {}}.message());
}

// The error of the exception being handled; call only inside a catch block.
inline wire::ServiceError task_panic_in_flight(std::string_view task) {
  try {
    throw;
  } catch (const std::exception& e) {
    return task_panicked(task, e.what());
  } catch (...) {
    return task_panicked(task, "unknown exception");
  }
}

// `work` returns std::expected<T, wire::ServiceError>.
template <class T, class F>
asio::awaitable<std::expected<T, wire::ServiceError>> run_model_task(base::Runtime& runtime, std::string_view task,
                                                                     F work) {
  if (runtime.is_shut_down()) {
    co_return std::unexpected(task_after_shutdown(task));
  }
  try {
    // Created apart from the co_await: g++ 12 destroys non-trivial
    // temporaries of a co_await expression twice.
    auto pending = runtime.run_blocking(std::move(work));
    co_return co_await std::move(pending);
  } catch (...) {
    co_return std::unexpected(task_panic_in_flight(task));
  }
}

// run_model_task's work run on this thread, where it may block
// (base::CallerLoop::runs_blocking_inline): the same outcomes, without the
// coroutine.
template <class T, class F>
std::expected<T, wire::ServiceError> run_model_task_inline(base::Runtime& runtime, std::string_view task, F& work) {
  if (runtime.is_shut_down()) {
    return std::unexpected(task_after_shutdown(task));
  }
  try {
    base::CallerLoop::BlockingJobScope job_scope;
    return work();
  } catch (...) {
    return std::unexpected(task_panic_in_flight(task));
  }
}

}  // namespace tavrel::model::internal
