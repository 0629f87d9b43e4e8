#include "python/core/deferred_release.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrel::python {
namespace {

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;  // guarded by mutex
  // Set while a pending call is scheduled, so a burst of drops schedules one.
  std::atomic<bool> scheduled{false};
};

DeferredQueue& deferred_queue();

// Held across a fork, so that a child, whose forking thread drains the
// queue, never inherits it locked by a thread it does not have.
void lock_deferred_queue_before_fork() { deferred_queue().mutex.lock(); }
void unlock_deferred_queue_after_fork() { deferred_queue().mutex.unlock(); }

DeferredQueue& deferred_queue() {
  // Never destroyed: native threads may still drop references during exit.
  static DeferredQueue* const queue = [] {
    auto* made = new DeferredQueue;
    pthread_atfork(lock_deferred_queue_before_fork, unlock_deferred_queue_after_fork, unlock_deferred_queue_after_fork);
    return made;
  }();
  return *queue;
}

int drain_from_pending_call(void*) {
  deferred_queue().scheduled.store(false, std::memory_order_release);
  drain_deferred_releases();
  return 0;
}

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  DeferredQueue& queue = deferred_queue();
  try {
    std::lock_guard lock(queue.mutex);
    queue.objects.push_back(object);
  } catch (...) {
    // Out of memory: the reference leaks, which is safe; a decref without
    // the lock would not be.
    return;
  }
  if (!queue.scheduled.exchange(true, std::memory_order_acq_rel)) {
    // The interpreter's pending-call queue can be full; the next lock
    // acquisition through gil.h drains then.
    if (Py_AddPendingCall(drain_from_pending_call, nullptr) != 0) {
      queue.scheduled.store(false, std::memory_order_release);
    }
  }
}

void drain_deferred_releases() noexcept {
  DeferredQueue& queue = deferred_queue();
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.objects.empty()) return;
    taken.swap(queue.objects);
  }
  // Outside the queue lock: a release may run finalizers that drop more.
  for (PyObject* object : taken) Py_DECREF(object);
}

}  // namespace tavrel::python
