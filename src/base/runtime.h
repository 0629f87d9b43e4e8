// Runtime: the executor threads and the blocking pool that every network
// component runs on.
//
// A Runtime owns one asio::io_context run by N named threads (the executor:
// coroutines only, nothing there may block) and a separate pool of named
// blocking threads for work that may block or must take the Python
// interpreter lock. A coroutine hands such work over with
// `co_await runtime.run_blocking(fn)` and resumes on its own executor with the
// result. Synchronous callers (Python entry points) drive a coroutine to its
// end with `block_on`, or run it on their own thread with `block_on_caller`
// (caller_task.h).
//
// Threads: every member may be called from any thread, except that
// `block_on` and `block_on_caller` refuse to run on an executor thread (of
// any Runtime: it would stall that executor) and `shutdown`/the destructor
// must not run on this Runtime's own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/caller_loop.h"
#include "base/exception_text.h"

namespace tavrel::base {

struct RuntimeError {
  enum class Code {
    kThreadStartFailed,        // "failed to start runtime thread: {detail}"
    kCalledFromRuntimeThread,  // "block_on called from a runtime thread"
    kShutDown,                 // "runtime shut down before the task finished"
    kTaskFailed,               // "task failed: {detail}"
  };
  Code code;
  std::string detail;

  std::string message() const;
};

struct RuntimeOptions {
  // Thread names are "{name_prefix}-{i}" for executor threads and
  // "{name_prefix}-blk-{i}" for blocking threads, cut to the 15 bytes that
  // the platform keeps.
  std::string name_prefix = "tavrel-rt";
  // 0: one per hardware thread (at least 1).
  std::size_t worker_threads = 0;
  // 0: the default of 16. Blocking calls queue when all are busy.
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  // Starts the executor and blocking threads; fails when a thread cannot be
  // started (nothing is left running then).
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // shutdown(), then releases everything still queued.
  ~Runtime();

  // The executor of the io_context; coroutines spawned on it run on the
  // executor threads.
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }
  const std::string& name_prefix() const { return options_.name_prefix; }
  std::size_t worker_threads() const { return options_.worker_threads; }

  // Starts `task` detached on the executor. An exception escaping it is
  // caught and reported on stderr; it never reaches a thread's top.
  void spawn(asio::awaitable<void> task);

  // Runs `fn()` on the blocking pool and resumes the calling coroutine on its
  // own executor with the result. An exception thrown by `fn` is rethrown in
  // the coroutine. `fn` runs even if the awaiting coroutine is cancelled
  // meanwhile (a blocking call cannot be interrupted). Awaited from a
  // handler of a CallerLoop that runs blocking jobs inline, `fn` runs at
  // once on that thread instead.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

  // Runs `task` on the executor and blocks the calling thread until it ends.
  // Refuses on an executor thread (kCalledFromRuntimeThread); kShutDown when
  // the runtime stops first; kTaskFailed when the task throws.
  template <class T>
  std::expected<T, RuntimeError> block_on(asio::awaitable<T> task);

  // Stops the executor and the blocking pool and joins their threads.
  // Coroutines still suspended are abandoned (released with the Runtime);
  // blocking calls already running finish first, queued ones are dropped.
  // Idempotent.
  void shutdown();

  bool is_shut_down() const;

  // True on an executor thread of any Runtime, and while a thread waiting
  // in block_on_caller runs a handler of its tasks.
  static bool on_executor_thread();

 private:
  explicit Runtime(RuntimeOptions options);
  std::expected<void, RuntimeError> start();

  template <class T>
  struct BlockState;

  // A task run by its caller drives the loop below (caller_task.h).
  template <class T>
  friend class CallerTask;

  // This thread's loop for this runtime (made on first use, kept while the
  // thread uses only a few runtimes).
  CallerLoopExecutor caller_loop();
  // Begins driving `loop` and registers it for shutdown; false (nothing
  // left begun) once shutdown() has begun.
  bool begin_driving(CallerLoop& loop);
  // Hands what `loop` still holds to the io_context and unregisters it.
  void end_driving(CallerLoop& loop);

  RuntimeOptions options_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_{0};  // threads attach themselves, so they carry names
  std::vector<std::thread> threads_;

  mutable std::mutex state_mutex_;
  std::condition_variable block_cv_;  // block_on waiters, under state_mutex_
  bool shut_down_ = false;        // shutdown() has begun: no new block_on
  bool threads_stopped_ = false;  // executor threads joined: no task can finish now
  std::vector<CallerLoop*> driving_;  // loops of the threads in block_on_caller
  const std::uint64_t id_;            // tells this runtime's loops from another's
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // The job owns the callable and its result slots through a shared state: a
  // caller abandoned by a timeout destroys its coroutine frame while the job
  // may still be running, so nothing the job touches may live in that frame.
  struct JobState {
    explicit JobState(F f) : fn(std::move(f)) {}
    F fn;
    Slot result{};
    std::exception_ptr error;
  };
  if (CallerLoop::runs_blocking_inline()) {
    // This thread is the task's own and may block: no hand-over to the pool
    // and back.
    CallerLoop::BlockingJobScope job_scope;
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  auto state = std::make_shared<JobState>(std::move(fn));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      // Captures by reference only: g++ 12 destroys non-trivial captures of a
      // temporary inside a co_await expression twice. The job's own copy of
      // `state` is made in this body, outside the coroutine machinery.
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_, [state = state, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              state->fn();
              state->result = true;
            } else {
              state->result.emplace(state->fn());
            }
          } catch (...) {
            state->error = std::current_exception();
          }
          auto executor = work.get_executor();
          asio::post(executor, std::move(handler));
          work.reset();
        });
      },
      asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
}

template <class T>
struct Runtime::BlockState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
std::expected<T, RuntimeError> Runtime::block_on(asio::awaitable<T> task) {
  if (on_executor_thread()) {
    return std::unexpected(RuntimeError{RuntimeError::Code::kCalledFromRuntimeThread, {}});
  }
  auto state = std::make_shared<BlockState<T>>();
  {
    std::lock_guard lock(state_mutex_);
    if (shut_down_) return std::unexpected(RuntimeError{RuntimeError::Code::kShutDown, {}});
  }
  auto wrapper = [](Runtime* rt, std::shared_ptr<BlockState<T>> st, asio::awaitable<T> t) -> asio::awaitable<void> {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        value = true;
      } else {
        value.emplace(co_await std::move(t));
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(rt->state_mutex_);
      st->value = std::move(value);
      st->error = error;
      st->done = true;
    }
    rt->block_cv_.notify_all();
  };
  asio::co_spawn(asio::make_strand(ioc_), wrapper(this, state, std::move(task)), asio::detached);

  std::unique_lock lock(state_mutex_);
  block_cv_.wait(lock, [&] { return state->done || threads_stopped_; });
  if (!state->done) return std::unexpected(RuntimeError{RuntimeError::Code::kShutDown, {}});
  if (state->error) return std::unexpected(RuntimeError{RuntimeError::Code::kTaskFailed, exception_text(state->error)});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*state->value);
  }
}

}  // namespace tavrel::base
