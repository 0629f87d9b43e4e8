#include "python/core/gil.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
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

// The exit gate. A retake counts itself in `entering` before it looks at
// `closed` and leaves once it holds the lock; the closer sets `closed`
// before it reads `entering` (both sequentially consistent), so a retake
// either sees the gate closed or is waited for. `inside` counts the
// GilAcquire scopes open on threads other than the exiting one.
struct ExitGate {
  std::atomic<bool> closed{false};
  std::atomic<int> entering{0};
  std::atomic<int> inside{0};
};

ExitGate& exit_gate() {
  // Never destroyed: parked and native threads outlive static destruction.
  static ExitGate* const gate = new ExitGate;
  return *gate;
}

// The thread that runs the interpreter's exit, and the scopes open on this
// thread (not waited for when it is the exiting one).
thread_local bool t_exiting_thread = false;
thread_local int t_open_scopes = 0;

// A child has none of the parent's other threads, so none of their counts;
// an exit the parent had begun is not the child's.
void reset_gate_in_child() {
  ExitGate& gate = exit_gate();
  gate.entering.store(0);
  gate.inside.store(t_open_scopes);
}

bool gate_closed_for_this_thread() noexcept {
  return exit_gate().closed.load(std::memory_order_seq_cst) && !t_exiting_thread;
}

// Counts a retake in; false (and not counted) when the gate is closed for
// this thread.
bool enter_gate() noexcept {
  ExitGate& gate = exit_gate();
  gate.entering.fetch_add(1, std::memory_order_seq_cst);
  if (gate_closed_for_this_thread()) {
    gate.entering.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

void leave_gate() noexcept { exit_gate().entering.fetch_sub(1, std::memory_order_seq_cst); }

void restore_or_park(PyThreadState* state) {
  parking_on_exit([state] {
    PyEval_RestoreThread(state);
    return 0;
  });
}

PyGILState_STATE ensure_or_park() {
  return parking_on_exit([] { return PyGILState_Ensure(); });
}

// Whether a thread past the closed gate holds the lock (a native thread
// that took it before the gate closed and takes it again inside). Only
// asked before finalization starts, while the answer is sound: after it
// only the exiting thread may hold the lock.
bool holds_lock_before_finalizing() noexcept { return !_Py_IsFinalizing() && PyGILState_Check() != 0; }

RetiredStates& retired();

// A forked child has only the forking thread, and the interpreter deletes
// the states of all the others (listed ones included) when it resumes
// there; the list's lock is held across the fork so that the child does
// not inherit it locked.
void lock_before_fork() { retired().mutex.lock(); }
void unlock_in_parent() { retired().mutex.unlock(); }
void forget_in_child() {
  reset_gate_in_child();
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

[[noreturn]] void park_thread_for_good() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (true) pause();
}

GilRelease::~GilRelease() { restore_thread(state_); }

void restore_thread(PyThreadState* state) {
  if (!enter_gate()) park_thread_for_good();
  restore_or_park(state);
  leave_gate();
  drain_deferred_releases();
  delete_retired_states();
}

GilAcquire::GilAcquire() {
  if (gate_closed_for_this_thread() && !holds_lock_before_finalizing()) park_thread_for_good();
  acquire();
}

GilAcquire::GilAcquire(UnlessExiting) {
  if (_Py_IsFinalizing() && !t_exiting_thread) return;
  if (gate_closed_for_this_thread() && !holds_lock_before_finalizing()) return;
  acquire();
}

void GilAcquire::acquire() {
  // A thread that holds the lock already retakes nothing; the gate is for
  // the others.
  const bool retaking = PyGILState_Check() == 0;
  if (retaking && !enter_gate()) park_thread_for_good();
  if (PyGILState_GetThisThreadState() == nullptr) t_kept.adopt();
  state_ = ensure_or_park();
  if (retaking) leave_gate();
  held_ = true;
  if (!t_exiting_thread) {
    counted_ = true;
    ++t_open_scopes;
    exit_gate().inside.fetch_add(1, std::memory_order_seq_cst);
  }
  hook_finalization();
  drain_deferred_releases();
  delete_retired_states();
}

GilAcquire::~GilAcquire() {
  if (!held_) return;
  if (counted_) {
    --t_open_scopes;
    exit_gate().inside.fetch_sub(1, std::memory_order_seq_cst);
  }
  PyGILState_Release(state_);
}

void close_exit_gate() {
  using Clock = std::chrono::steady_clock;
  // Native threads inside Python get this long to come out before the
  // interpreter ends them (inside a call made through parking_on_exit they
  // park then); retakes already under way are always waited for.
  constexpr auto kInsideGrace = std::chrono::seconds(1);
  ExitGate& gate = exit_gate();
  t_exiting_thread = true;
  gate.closed.store(true, std::memory_order_seq_cst);
  const Clock::time_point until = Clock::now() + kInsideGrace;
  const int own_scopes = t_open_scopes;
  while (gate.entering.load(std::memory_order_seq_cst) > 0 ||
         (gate.inside.load(std::memory_order_seq_cst) > own_scopes && Clock::now() < until)) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
}

}  // namespace tavrel::python
