#include "python/core/gil.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "python/core/deferred_release.h"

namespace tavrel::python {
namespace {

// A native thread (a runtime worker, a blocking worker) that takes the lock
// without a thread state of its own would have `PyGILState_Ensure` create
// one and `PyGILState_Release` free it on every acquisition, which costs
// far more than the lock itself (half a millisecond here). Such a thread
// keeps the state it was given until it ends.
//
// An ending thread may not wait for the lock to clear its state: the thread
// holding it may be the one joining it. So the state is retired instead,
// and cleared and deleted by the next thread that takes the lock through
// this file's scopes. A state belongs to one interpreter's lifetime (the
// generation below): once that interpreter is finalizing or gone, it frees
// every thread state itself, and a state of an earlier generation is never
// touched again.

struct RetiredState {
  PyThreadState* state = nullptr;
  std::uint64_t generation = 0;
};

struct RetiredStates {
  std::mutex mutex;
  std::vector<RetiredState> states;  // guarded by mutex
  std::atomic<bool> any{false};
  // Bumped when an interpreter has been finalized.
  std::atomic<std::uint64_t> generation{1};
  // The generation whose finalization hook is registered.
  std::atomic<std::uint64_t> hooked{0};
};

RetiredStates& retired();

// A forked child has only the forking thread, and the interpreter deletes
// the states of all the others (listed ones included) when it resumes
// there; the list's lock is held across the fork so that the child does
// not inherit it locked.
void lock_before_fork() { retired().mutex.lock(); }
void unlock_in_parent() { retired().mutex.unlock(); }
void forget_in_child() {
  RetiredStates& list = retired();
  list.states.clear();
  list.any.store(false, std::memory_order_relaxed);
  list.mutex.unlock();
}

RetiredStates& retired() {
  // Never destroyed: native threads may still end during process exit.
  static RetiredStates* const states = [] {
    auto* made = new RetiredStates;
    pthread_atfork(lock_before_fork, unlock_in_parent, forget_in_child);
    return made;
  }();
  return *states;
}

// Runs at the very end of an interpreter's finalization, which has freed
// every thread state: what is still listed is forgotten, and states kept by
// threads still running belong to a past generation from now on. Touches
// nothing of Python.
void forget_finalized_states() {
  RetiredStates& list = retired();
  std::lock_guard lock(list.mutex);
  list.states.clear();
  list.any.store(false, std::memory_order_relaxed);
  list.generation.fetch_add(1, std::memory_order_acq_rel);
}

bool interpreter_alive(std::uint64_t generation) {
  return generation == retired().generation.load(std::memory_order_acquire) && Py_IsInitialized() &&
         !_Py_IsFinalizing();
}

class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() { retire(); }

  // Gives this thread, which has no thread state, one that stays bound to it
  // (a state made with `PyThreadState_New` is one `PyGILState_Release` never
  // frees). Needs no lock. Left undone (the caller then gets a state for
  // this acquisition only) until the current interpreter's finalization hook
  // is in place.
  void adopt() noexcept {
    RetiredStates& list = retired();
    const std::uint64_t generation = list.generation.load(std::memory_order_acquire);
    // Kept from an interpreter since finalized, which freed it.
    state_ = nullptr;
    if (list.hooked.load(std::memory_order_acquire) != generation) return;
    PyInterpreterState* interpreter = PyInterpreterState_Main();
    if (interpreter == nullptr) return;
    PyThreadState* state = PyThreadState_New(interpreter);
    if (state == nullptr) return;
    state_ = state;
    generation_ = generation;
  }

 private:
  void retire() noexcept {
    PyThreadState* state = std::exchange(state_, nullptr);
    if (state == nullptr || !interpreter_alive(generation_)) return;
    RetiredStates& list = retired();
    try {
      std::lock_guard lock(list.mutex);
      list.states.push_back({state, generation_});
      list.any.store(true, std::memory_order_release);
    } catch (...) {
      // Out of memory: the state stays until the interpreter frees it.
    }
  }

  PyThreadState* state_ = nullptr;
  std::uint64_t generation_ = 0;
};

thread_local KeptThreadState t_kept;

// Registers the finalization hook of the current interpreter once. Needs the
// lock (the interpreter's list of exit hooks has no other guard).
void hook_finalization() noexcept {
  RetiredStates& list = retired();
  const std::uint64_t generation = list.generation.load(std::memory_order_acquire);
  if (list.hooked.load(std::memory_order_acquire) == generation) return;
  // The hooks are consumed by the finalization they run in, so one per
  // interpreter; when the list is full, threads never keep a state.
  if (Py_AtExit(forget_finalized_states) == 0) list.hooked.store(generation, std::memory_order_release);
}

// Clears and deletes the states of ended threads. Needs the lock.
void delete_retired_states() noexcept {
  RetiredStates& list = retired();
  if (!list.any.load(std::memory_order_acquire)) return;
  std::vector<RetiredState> taken;
  {
    std::lock_guard lock(list.mutex);
    taken.swap(list.states);
    list.any.store(false, std::memory_order_relaxed);
  }
  // Holding the lock, an interpreter that is not finalizing has freed none
  // of its states (finalization marks itself before it frees them, with the
  // lock held).
  if (_Py_IsFinalizing()) return;
  const std::uint64_t generation = list.generation.load(std::memory_order_acquire);
  for (const RetiredState& one : taken) {
    if (one.generation != generation) continue;
    // Clearing may run finalizers, under the lock as they must be.
    PyThreadState_Clear(one.state);
    PyThreadState_Delete(one.state);
  }
}

}  // namespace

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  drain_deferred_releases();
  delete_retired_states();
}

GilAcquire::GilAcquire() {
  if (PyGILState_GetThisThreadState() == nullptr) t_kept.adopt();
  state_ = PyGILState_Ensure();
  hook_finalization();
  drain_deferred_releases();
  delete_retired_states();
}

}  // namespace tavrel::python
