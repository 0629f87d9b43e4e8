// ParallelPool: the process-wide data-parallel pool for CPU-bound batches
// (encoding and decoding many leaves at once).
//
// A batch is an index range; its items are claimed one at a time from a
// shared counter by the calling thread and by any idle worker. The caller
// always works on its own batch, so a batch completes even when every worker
// is busy, and a parallel call made from inside an item (nested parallelism)
// simply becomes a batch of its own that its caller drives: nothing ever
// waits for a free worker, and nesting cannot deadlock, even on two threads.
// A caller that has run out of items waits only for items already being run
// by other threads.
//
// Results come back in index order. The try_ forms stop early: after an item
// fails, no new item is started, and the error of the lowest failed index is
// returned. An exception thrown by an item is rethrown in the caller (after
// the batch has wound down).
//
// Threads: every member may be called from any thread, including from
// inside an item. The pool must outlive its calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrel::base {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

class ParallelPool {
 public:
  // A pool with `threads` worker threads (0: run every batch on its caller).
  explicit ParallelPool(std::size_t threads);
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;
  // Joins the workers; batches still running keep going on their callers.
  ~ParallelPool();

  // The shared pool, one worker per hardware thread minus the caller's own,
  // built on first use and never destroyed (threads may still run batches
  // during exit, and a forked child has none of its workers to join). Its
  // lock is held across a fork, so a child, where only callers work their
  // batches, never inherits it taken.
  static ParallelPool& global();

  std::size_t thread_count() const { return workers_.size(); }

  // Runs `body(i)` for every i in [0, n); stops starting new items once an
  // item returns false. Returns true when every item returned true. The
  // primitive under the map forms.
  bool run(std::size_t n, const std::function<bool(std::size_t)>& body);

  // f(i) for i in [0, n), in order.
  template <class F>
  auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    run(n, [&](std::size_t i) {
      slots[i].emplace(f(i));
      return true;
    });
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }

  // f(i) for i in [0, n), where f returns std::expected<T, E>: every value
  // in order, or the error of the lowest failed index.
  template <class F>
  auto try_map(std::size_t n, F&& f) {
    using R = std::invoke_result_t<F&, std::size_t>;
    static_assert(IsExpected<R>::value, "try_map needs a function returning std::expected");
    using T = typename R::value_type;
    using E = typename R::error_type;
    std::vector<std::optional<T>> values(n);
    std::mutex error_mutex;
    std::optional<std::pair<std::size_t, E>> first_error;
    run(n, [&](std::size_t i) {
      R r = f(i);
      if (r) {
        values[i].emplace(std::move(*r));
        return true;
      }
      std::lock_guard lock(error_mutex);
      if (!first_error || i < first_error->first) first_error.emplace(i, std::move(r.error()));
      return false;
    });
    using Out = std::expected<std::vector<T>, E>;
    if (first_error) return Out(std::unexpect, std::move(first_error->second));
    std::vector<T> out;
    out.reserve(n);
    for (auto& v : values) out.push_back(std::move(*v));
    return Out(std::move(out));
  }

  // f(begin, end) over consecutive chunks of [0, n) of `chunk` items (the
  // last may be shorter; chunk 0 is taken as 1): one result per chunk, in
  // order.
  template <class F>
  auto map_chunks(std::size_t n, std::size_t chunk, F&& f) {
    if (chunk == 0) chunk = 1;
    std::size_t chunks = (n + chunk - 1) / chunk;
    return map(chunks, [&](std::size_t c) { return f(c * chunk, std::min(n, (c + 1) * chunk)); });
  }

  // try_map over chunks: f(begin, end) returns std::expected<T, E>.
  template <class F>
  auto try_map_chunks(std::size_t n, std::size_t chunk, F&& f) {
    if (chunk == 0) chunk = 1;
    std::size_t chunks = (n + chunk - 1) / chunk;
    return try_map(chunks, [&](std::size_t c) { return f(c * chunk, std::min(n, (c + 1) * chunk)); });
  }

 private:
  struct Batch;

  void worker_loop();
  static void work_on(Batch& batch);
  static void lock_global_before_fork();
  static void unlock_global_after_fork();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<std::shared_ptr<Batch>> queue_;  // batches that may have unclaimed items
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavrel::base
