// The frames through which Python client calls block on asynchronous work.
//
// run_env_call (the environment clients' step, reset, render, close and
// shutdown): the calling Python thread, without the interpreter lock, runs
// the operation itself (base::CallerTask) in slices of one 100 ms tick,
// holding the client queue's turn for each slice (wire/client_queue.h): its
// request is written and its reply taken in on this thread, which polls the
// queue of the calls while it sleeps, so no other thread stands between
// the call and its caller. At the end of each slice the thread takes the
// lock (PyGILState_Ensure) just for PyErr_CheckSignals, then tests the
// call's deadline: a handler that raised ends the wait with its exception,
// a passed deadline with TimedOut. Between two slices the operation goes on
// on the runtime's executor threads and the queue's poller, and an
// operation that ended is seen before any tick. The wait stays on the
// calling thread because Python runs signal handlers only on the main
// thread, and a runtime thread waiting for the lock would stall its
// executor. A thread that is itself running runtime work (an executor
// thread, a handler of another caller's task) cannot run an operation on
// its own loop: there the operation is spawned on the runtime, on a strand
// of its own, and the thread waits for its end one tick at a time.
//
// wait_with_timeout (the connects) and run_model_request (model-client
// requests): the lock is released by the caller, the wait is bounded by its
// deadline only and signals are not looked at; the operation runs on the
// runtime's executor threads, except in wait_with_timeout_on_caller (the
// env clients' connect), which runs it as run_env_call does.
//
// An abandoned operation (signal, deadline, timer) is cancelled (asio
// terminal cancellation, on its strand) and waited for until it has
// unwound, still without the lock, before the frame returns: the remote
// environment refuses two overlapping operations by aborting the process,
// and the next call must find the client free. Its request may still be on
// the stream; the next round trip drops the late reply as stale.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "base/caller_task.h"
#include "base/runtime.h"
#include "base/saturating_time.h"
#include "python/client/client_timeout.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "wire/client_queue.h"
#include "wire/service_error.h"

namespace tavrel::python {

inline constexpr std::chrono::milliseconds kSignalCheckTick{100};

template <class V>
using ServiceResult = std::expected<V, wire::ServiceError>;

// A Python exception taken out of the error indicator, to be raised again
// later on the same thread. Dropping it unraised releases the references.
struct PendingPyException {
  PyRef type;
  PyRef value;
  PyRef traceback;

  // Takes the current error (the lock held, an error set).
  static PendingPyException fetch();
  // Puts it back as the current error (the lock held).
  std::unexpected<PyErrorSet> restore();
};

// How an interruptible wait ended.
template <class V>
struct WaitCompleted {
  ServiceResult<V> result;
};
struct WaitInterrupted {
  PendingPyException exception;
};
struct WaitTimedOut {};
template <class V>
using WaitOutcome = std::variant<WaitCompleted<V>, WaitInterrupted, WaitTimedOut>;

namespace blocking_detail {

// One signal check under the lock, taken from a thread that holds none.
std::optional<PendingPyException> check_signals_briefly();

wire::ServiceError task_failure(const std::exception_ptr& error);

// One operation running on the runtime and the end a plain thread waits for.
template <class V>
class RunningOperation : public std::enable_shared_from_this<RunningOperation<V>> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<RunningOperation> start(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation) {
    auto running = std::make_shared<RunningOperation>(asio::make_strand(runtime.executor()));
    // The completion handler holds the record: the cancellation signal the
    // spawn is bound to outlives the spawn's own use of its slot.
    asio::co_spawn(running->strand_, boxed(std::move(operation)),
                   asio::bind_cancellation_slot(
                       running->cancel_.slot(),
                       [running](std::exception_ptr error, std::optional<ServiceResult<V>> result) {
                         running->finish(std::move(result), std::move(error));
                       }));
    return running;
  }

  explicit RunningOperation(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  // True once the operation has ended; false when `until` came first.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, until, [this] { return finished_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return finished_; });
  }

  // The result of an ended operation. Call once.
  ServiceResult<V> take() {
    std::lock_guard lock(mutex_);
    if (!result_) return std::unexpected(task_failure(error_));
    return std::move(*result_);
  }

  // Cancels and waits until the operation has unwound; its result is dropped.
  void abandon() {
    asio::post(strand_, [self = this->shared_from_this()] { self->cancel_.emit(asio::cancellation_type::terminal); });
    wait();
  }

 private:
  // co_spawn hands a default-built value along with an exception, so the
  // result travels boxed.
  static asio::awaitable<std::optional<ServiceResult<V>>> boxed(asio::awaitable<ServiceResult<V>> operation) {
    co_return co_await std::move(operation);
  }

  void finish(std::optional<ServiceResult<V>> result, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      result_ = std::move(result);
      finished_ = true;
    }
    ended_.notify_all();
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal cancel_;  // emitted on the strand only
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;                  // guarded by mutex_
  std::optional<ServiceResult<V>> result_;  // guarded by mutex_
  std::exception_ptr error_;               // guarded by mutex_
};

// One operation the calling thread runs itself, each of its waits a slice
// of the run with the client queue's turn; the interface of
// RunningOperation. Made, waited for and dropped on one thread.
template <class V>
class CallerOperation {
 public:
  using Clock = std::chrono::steady_clock;

  CallerOperation(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation)
      : task_(runtime, guarded(std::move(operation))) {}

  // True once the operation has ended, or the runtime stopped first; false
  // when `until` came first (the operation goes on meanwhile).
  bool wait_until(Clock::time_point until) {
    auto ran = wire::run_slice_with_turn(task_, until);
    if (!ran) {
      stopped_ = ran.error();
      return true;
    }
    return *ran;
  }
  void wait() {
    auto turn = wire::ClientQueue::instance().take_turn();
    if (auto ran = task_.run(turn.waiter()); !ran) stopped_ = ran.error();
  }

  // The result of an ended operation. Call once.
  ServiceResult<V> take() {
    if (stopped_) return std::unexpected(wire::ServiceError::internal(stopped_->message()));
    auto taken = task_.take();
    if (!taken) return std::unexpected(wire::ServiceError::internal(taken.error().message()));
    return std::move(*taken);
  }

  // Cancels and runs the operation until it has unwound; its result is
  // dropped.
  void abandon() {
    task_.cancel();
    wait();
  }

 private:
  // An exception out of the operation ends it as one out of a
  // RunningOperation does.
  static asio::awaitable<ServiceResult<V>> guarded(asio::awaitable<ServiceResult<V>> operation) {
    std::exception_ptr error;
    try {
      co_return co_await std::move(operation);
    } catch (...) {
      error = std::current_exception();
    }
    co_return std::unexpected(task_failure(error));
  }

  base::CallerTask<ServiceResult<V>> task_;
  std::optional<base::RuntimeError> stopped_;  // the runtime shut down first
};

}  // namespace blocking_detail

namespace blocking_detail {

// The tick loop of the interruptible waits, over a RunningOperation or a
// CallerOperation. `interrupted` is called with the operation when a signal
// handler raised; once it returns the operation has ended.
template <class V, class Running, class Interrupted>
WaitOutcome<V> wait_ticking(Running& running, const ClientTimeout& timeout, Interrupted&& interrupted) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = base::deadline_after(timeout->as_nanoseconds());
  Clock::time_point next_tick = started + kSignalCheckTick;
  while (true) {
    if (running.wait_until(next_tick)) return WaitCompleted<V>{running.take()};
    if (auto raised = check_signals_briefly()) {
      interrupted(running);
      return WaitInterrupted{std::move(*raised)};
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      running.abandon();
      return WaitTimedOut{};
    }
    next_tick += kSignalCheckTick;
    // A tick that waited long for the lock does not make up the missed ones.
    if (next_tick < now) next_tick = now + kSignalCheckTick;
  }
}

}  // namespace blocking_detail

// The wait itself, on the calling thread, which must not hold the lock.
template <class V>
WaitOutcome<V> wait_interruptible(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation,
                                  const ClientTimeout& timeout) {
  auto running = blocking_detail::RunningOperation<V>::start(runtime, std::move(operation));
  return blocking_detail::wait_ticking<V>(*running, timeout,
                                          [](blocking_detail::RunningOperation<V>& started) { started.abandon(); });
}

// wait_interruptible with the operation run by the calling thread itself
// (see run_env_call), or spawned as there where this thread runs runtime
// work.
template <class V>
WaitOutcome<V> wait_interruptible_on_caller(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation,
                                            const ClientTimeout& timeout) {
  if (base::Runtime::on_executor_thread()) return wait_interruptible<V>(runtime, std::move(operation), timeout);
  blocking_detail::CallerOperation<V> running(runtime, std::move(operation));
  return blocking_detail::wait_ticking<V>(running, timeout,
                                          [](blocking_detail::CallerOperation<V>& started) { started.abandon(); });
}

// As wait_interruptible without a deadline, for an operation that stops by
// its own token rather than by asio cancellation (a local run must still
// shut its route down and close its engine once told to stop): a raised
// signal calls `stop` once, then the thread waits, with no further checks,
// for the operation's end and drops its result.
template <class V, class Stop>
WaitOutcome<V> wait_interruptible_until_stopped(base::Runtime& runtime, asio::awaitable<ServiceResult<V>> operation,
                                                Stop&& stop) {
  auto running = blocking_detail::RunningOperation<V>::start(runtime, std::move(operation));
  return blocking_detail::wait_ticking<V>(*running, ClientTimeout{},
                                          [&stop](blocking_detail::RunningOperation<V>& started) {
                                            stop();
                                            started.wait();
                                            (void)started.take();
                                          });
}

// TimeoutError "remote environment call timed out after {secs}s".
PyExceptionValue env_call_timed_out(const SecondsDuration& timeout);

// Called and returning with the lock held; the lock is released for the
// whole wait. The value, or the Python error set: the operation's error
// through error_to_py, a signal handler's exception unchanged, or the
// call's TimeoutError.
template <class V>
PyResult<V> run_env_call(base::Runtime& runtime, const ClientTimeout& timeout,
                         asio::awaitable<ServiceResult<V>> operation) {
  std::optional<WaitOutcome<V>> outcome;
  {
    GilRelease released;
    outcome.emplace(wait_interruptible_on_caller<V>(runtime, std::move(operation), timeout));
  }
  if (auto* completed = std::get_if<WaitCompleted<V>>(&*outcome)) {
    if (completed->result) return std::move(*completed->result);
    return raise_exception_value(error_to_py(std::move(completed->result.error())));
  }
  if (auto* interrupted = std::get_if<WaitInterrupted>(&*outcome)) return interrupted->exception.restore();
  return raise_exception_value(env_call_timed_out(*timeout));
}

namespace blocking_detail {

template <class V, class Running>
std::optional<ServiceResult<V>> wait_bounded(Running& running, const ClientTimeout& timeout) {
  const auto deadline = timeout ? base::deadline_after(timeout->as_nanoseconds()) : std::nullopt;
  if (!deadline) {
    running.wait();
    return running.take();
  }
  if (running.wait_until(*deadline)) return running.take();
  running.abandon();
  return std::nullopt;
}

}  // namespace blocking_detail

// The operation's result, or nullopt when the timeout passed first (the
// operation then cancelled and unwound). No timeout: a plain wait. Without
// the lock; signals are not looked at. A deadline the clock cannot hold
// waits as if untimed.
template <class V>
std::optional<ServiceResult<V>> wait_with_timeout(base::Runtime& runtime, const ClientTimeout& timeout,
                                                  asio::awaitable<ServiceResult<V>> operation) {
  auto running = blocking_detail::RunningOperation<V>::start(runtime, std::move(operation));
  return blocking_detail::wait_bounded<V>(*running, timeout);
}

// wait_with_timeout with the operation run by the calling thread itself,
// holding the client queue's turn (the env clients' connect, whose calls
// then need no gRPC thread of their own), or spawned as there where this
// thread runs runtime work.
template <class V>
std::optional<ServiceResult<V>> wait_with_timeout_on_caller(base::Runtime& runtime, const ClientTimeout& timeout,
                                                            asio::awaitable<ServiceResult<V>> operation) {
  if (base::Runtime::on_executor_thread()) return wait_with_timeout<V>(runtime, timeout, std::move(operation));
  blocking_detail::CallerOperation<V> running(runtime, std::move(operation));
  return blocking_detail::wait_bounded<V>(running, timeout);
}

// TimeoutError "remote model request timed out after {secs}s".
PyExceptionValue model_request_timed_out(const SecondsDuration& timeout);

// The model-client request frame: called with the lock already released.
// The value, or the exception value to raise once the lock is back:
// error_to_py of the operation's error, or the request's TimeoutError.
template <class V>
std::expected<V, PyExceptionValue> run_model_request(base::Runtime& runtime, const ClientTimeout& timeout,
                                                     asio::awaitable<ServiceResult<V>> operation) {
  auto done = wait_with_timeout<V>(runtime, timeout, std::move(operation));
  if (!done) return std::unexpected(model_request_timed_out(*timeout));
  if (!*done) return std::unexpected(error_to_py(std::move(done->error())));
  if constexpr (std::is_void_v<V>) {
    return {};
  } else {
    return std::move(**done);
  }
}

}  // namespace tavrel::python
