// Runtime: thread start-up, naming and orderly shutdown.
#include "base/runtime.h"

#include "base/thread_name.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

namespace tavrel::base {
namespace {

constexpr std::size_t kDefaultBlockingThreads = 16;

// Set on every executor thread of every Runtime; block_on checks it.
thread_local bool t_on_executor_thread = false;

std::atomic<std::uint64_t> g_next_runtime_id{1};

// The calling thread's loops, one per runtime it runs tasks of. A few are
// kept, so a thread that alternates between runtimes (an environment
// client's and a model client's) still runs the reply pumps bound to each;
// past that the least recently used goes, and a task still bound to it runs
// on its runtime's executor threads.
constexpr std::size_t kCallerLoopsPerThread = 4;
struct ThreadCallerLoops {
  struct Entry {
    std::uint64_t runtime_id = 0;
    std::uint64_t last_use = 0;
    std::optional<CallerLoopExecutor> loop;
  };
  std::array<Entry, kCallerLoopsPerThread> entries;
  std::uint64_t uses = 0;
};
thread_local ThreadCallerLoops t_caller_loops;

}  // namespace

std::string RuntimeError::message() const {
  switch (code) {
    case Code::kThreadStartFailed:
      return "failed to start runtime thread: " + detail;
    case Code::kCalledFromRuntimeThread:
      return "block_on called from a runtime thread";
    case Code::kShutDown:
      return "runtime shut down before the task finished";
    case Code::kTaskFailed:
      return "task failed: " + detail;
  }
  return "runtime error";
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), work_(asio::make_work_guard(ioc_)), id_(g_next_runtime_id.fetch_add(1)) {
  if (options_.worker_threads == 0) {
    options_.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  }
  if (options_.blocking_threads == 0) options_.blocking_threads = kDefaultBlockingThreads;
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime(std::move(options)));
  if (auto started = rt->start(); !started) {
    rt->shutdown();
    return std::unexpected(started.error());
  }
  return rt;
}

std::expected<void, RuntimeError> Runtime::start() {
  try {
    threads_.reserve(options_.worker_threads + options_.blocking_threads);
    for (std::size_t i = 0; i < options_.worker_threads; ++i) {
      threads_.emplace_back([this, i] {
        set_current_thread_name(options_.name_prefix + "-" + std::to_string(i));
        t_on_executor_thread = true;
        ioc_.run();
        // The work guard keeps run() going until shutdown(); an earlier
        // return means the context's work count was released by something
        // that never took it, and every block_on would now wait forever.
        if (!is_shut_down()) {
          std::fprintf(stderr, "%s: executor stopped before shutdown (work count released twice)\n",
                       options_.name_prefix.c_str());
          std::abort();
        }
      });
    }
    for (std::size_t i = 0; i < options_.blocking_threads; ++i) {
      threads_.emplace_back([this, i] {
        set_current_thread_name(options_.name_prefix + "-blk-" + std::to_string(i));
        blocking_.attach();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError{RuntimeError::Code::kThreadStartFailed, e.what()});
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ioc_), std::move(task), [prefix = options_.name_prefix](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: spawned task failed: %s\n", prefix.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: spawned task failed with a non-standard exception\n", prefix.c_str());
    }
  });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(state_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  work_.reset();
  ioc_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  {
    std::lock_guard lock(state_mutex_);
    threads_stopped_ = true;
  }
  block_cv_.notify_all();
  // The threads waiting in block_on_caller run tasks too: each stops at its
  // next look and hands what it holds to the stopped io_context, so that
  // once this returns no task of this runtime runs anywhere.
  std::unique_lock lock(state_mutex_);
  for (CallerLoop* loop : driving_) loop->stop();
  block_cv_.wait(lock, [&] {
    // A loop driven by this very thread (shutdown from inside a task, which
    // is refused on executor threads) cannot be waited for.
    return std::all_of(driving_.begin(), driving_.end(),
                       [](const CallerLoop* loop) { return loop->running_here(); });
  });
}

CallerLoopExecutor Runtime::caller_loop() {
  ThreadCallerLoops& loops = t_caller_loops;
  ThreadCallerLoops::Entry* slot = &loops.entries.front();
  for (auto& entry : loops.entries) {
    if (entry.loop && entry.runtime_id == id_) {
      slot = &entry;
      break;
    }
    if (entry.last_use < slot->last_use) slot = &entry;  // a free entry has 0
  }
  if (!slot->loop || slot->runtime_id != id_) {
    slot->loop.emplace(CallerLoopExecutor::adopt(new CallerLoop(ioc_)));
    slot->runtime_id = id_;
  }
  slot->last_use = ++loops.uses;
  return *slot->loop;
}

bool Runtime::begin_driving(CallerLoop& loop) {
  // Begun before it is registered: a shutdown that finds it stops it.
  loop.begin();
  {
    std::lock_guard lock(state_mutex_);
    if (!shut_down_) {
      driving_.push_back(&loop);
      return true;
    }
  }
  loop.release();
  return false;
}

void Runtime::end_driving(CallerLoop& loop) {
  loop.release();
  bool awaited = false;
  {
    std::lock_guard lock(state_mutex_);
    std::erase(driving_, &loop);
    awaited = shut_down_;
  }
  if (awaited) block_cv_.notify_all();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(state_mutex_);
  return shut_down_;
}

bool Runtime::on_executor_thread() { return t_on_executor_thread || CallerLoop::running_on_caller_loop(); }

}  // namespace tavrel::base
