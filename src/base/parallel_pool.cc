// ParallelPool: workers, batch claiming and winding down.
#include "base/parallel_pool.h"

#include <pthread.h>

#include <algorithm>

namespace tavrel::base {

// One parallel call. Lives on the caller's stack through a shared_ptr that
// the queue also holds, so a worker arriving late finds a valid (exhausted)
// batch; `body` is only called for claimed indices below `n`, all of which
// end before the caller returns.
struct ParallelPool::Batch {
  Batch(std::size_t count, const std::function<bool(std::size_t)>& fn) : n(count), body(&fn) {}

  bool exhausted() const {
    return stop.load(std::memory_order_acquire) || next.load(std::memory_order_acquire) >= n;
  }

  const std::size_t n;
  const std::function<bool(std::size_t)>* body;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::condition_variable idle_cv;
  std::size_t in_flight = 0;  // threads inside work_on for this batch
  bool failed = false;
  std::exception_ptr error;
};

ParallelPool::ParallelPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ParallelPool::~ParallelPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

namespace {
ParallelPool* g_global_pool = nullptr;  // set once, before its fork handlers exist
}  // namespace

ParallelPool& ParallelPool::global() {
  static ParallelPool* const pool = [] {
    auto* made = new ParallelPool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    g_global_pool = made;
    pthread_atfork(lock_global_before_fork, unlock_global_after_fork, unlock_global_after_fork);
    return made;
  }();
  return *pool;
}

void ParallelPool::lock_global_before_fork() { g_global_pool->mutex_.lock(); }
void ParallelPool::unlock_global_after_fork() { g_global_pool->mutex_.unlock(); }

void ParallelPool::work_on(Batch& batch) {
  {
    // Entering before claiming: the caller's final wait sees this thread,
    // or this thread sees the batch exhausted and claims nothing.
    std::lock_guard lock(batch.mutex);
    ++batch.in_flight;
  }
  while (!batch.stop.load(std::memory_order_acquire)) {
    std::size_t i = batch.next.fetch_add(1, std::memory_order_acq_rel);
    if (i >= batch.n) break;
    bool ok = false;
    try {
      ok = (*batch.body)(i);
    } catch (...) {
      std::lock_guard lock(batch.mutex);
      if (!batch.error) batch.error = std::current_exception();
    }
    if (!ok) {
      std::lock_guard lock(batch.mutex);
      batch.failed = true;
      batch.stop.store(true, std::memory_order_release);
    }
  }
  {
    std::lock_guard lock(batch.mutex);
    --batch.in_flight;
  }
  batch.idle_cv.notify_all();
}

bool ParallelPool::run(std::size_t n, const std::function<bool(std::size_t)>& body) {
  if (n == 0) return true;
  if (workers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!body(i)) return false;
    }
    return true;
  }
  auto batch = std::make_shared<Batch>(n, body);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(batch);
  }
  work_cv_.notify_all();

  work_on(*batch);
  {
    std::unique_lock lock(batch->mutex);
    batch->idle_cv.wait(lock, [&] { return batch->in_flight == 0; });
  }
  {
    std::lock_guard lock(mutex_);
    std::erase(queue_, batch);
  }
  if (batch->error) std::rethrow_exception(batch->error);
  return !batch->failed;
}

void ParallelPool::worker_loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      // Prefer the newest batch: nested batches sit at the back, and
      // finishing them first unblocks the items waiting on them.
      batch = queue_.back();
      if (batch->exhausted()) {
        queue_.pop_back();
        continue;
      }
    }
    work_on(*batch);
  }
}

}  // namespace tavrel::base
