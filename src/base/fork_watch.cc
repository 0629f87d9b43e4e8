#include "base/fork_watch.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace tavrel::base {
namespace {

// Plain atomics, never destroyed: the child handler runs inside fork() and
// may touch nothing that allocates or locks.
std::atomic<bool> g_threads_started{false};
std::atomic<bool> g_forked_after_threads{false};

void mark_child_of_started_parent() {
  if (g_threads_started.load(std::memory_order_relaxed)) g_forked_after_threads.store(true, std::memory_order_relaxed);
}

}  // namespace

void watch_forks() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, mark_child_of_started_parent); });
}

void mark_fork_unsafe_threads_started() noexcept {
  if (g_threads_started.load(std::memory_order_acquire)) return;
  watch_forks();
  g_threads_started.store(true, std::memory_order_release);
}

bool forked_after_threads_started() noexcept { return g_forked_after_threads.load(std::memory_order_acquire); }

}  // namespace tavrel::base
