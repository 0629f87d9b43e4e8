// Scopes over the interpreter lock, and the exit gate every retake of the
// lock passes.
//
// Both scopes empty the queue of deferred reference drops (deferred_release.h)
// whenever they take the lock, which is what makes "released at the next
// acquisition" true for every thread that enters Python through this
// component.
//
// At interpreter exit CPython ends every thread but the exiting one that
// takes the lock with pthread_exit: a forced unwind that std::terminate
// stops at the first frame that may not throw (a destructor, a coroutine, a
// catch-all). So the module closes a gate first, from an atexit hook
// (close_exit_gate): the hook waits, the lock released, for every retake
// already under way and, for at most a second, for the native threads still
// inside Python; from then on a thread other than the exiting one never
// takes the lock again through these scopes. GilRelease then parks the
// thread for good (it may not return into Python without the lock, and it
// would be ended there anyway), GilAcquire parks it or, in its unless-exiting
// form, refuses, so that the thread's own work fails as a value. A thread
// that CPython ends inside a retake or a Python call made through
// call_parking_on_exit parks there instead of unwinding.
#pragma once

#include <cxxabi.h>

#include "python/core/python_api.h"

namespace tavrel::python {

// Releases the lock for the scope's lifetime; the thread must hold it.
// Nothing in the scope may touch Python objects. Once the interpreter is
// exiting, the end of the scope never returns on a thread other than the
// exiting one.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the lock for the scope's lifetime, from any thread. A native thread
// gets a thread state of its own on its first acquisition and keeps it for
// its next ones; the state goes when the thread ends (cleared by the next
// thread to take the lock, so an ending thread never waits for it). Code
// that runs on a thread after its thread-local objects are destroyed must
// not take the lock. A thread that already holds the lock passes the gate.
class GilAcquire {
 public:
  // Once the interpreter is exiting, never returns on a thread other than
  // the exiting one that does not hold the lock.
  GilAcquire();
  // Takes the lock unless the interpreter is exiting (or finalizing) for
  // this thread; held() tells which. For native threads whose work can
  // fail instead.
  struct UnlessExiting {};
  explicit GilAcquire(UnlessExiting);
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

  bool held() const { return held_; }

 private:
  void acquire();

  PyGILState_STATE state_ = PyGILState_UNLOCKED;
  bool held_ = false;
  bool counted_ = false;
};

// Retakes the lock for a state that PyEval_SaveThread gave, as GilRelease's
// end does (parking for good once the interpreter is exiting).
void restore_thread(PyThreadState* state);

// Closes the exit gate (see above). Called by the module's atexit hook on
// the exiting thread, with the lock held; returns with it held.
void close_exit_gate();

// Parks the calling thread for good, all signals blocked, so that nothing
// it would do after the end of the interpreter runs. Never returns.
[[noreturn]] void park_thread_for_good() noexcept;

// Runs `call` (a call into Python made with the lock held, giving its
// result). A thread that the exiting interpreter ends inside the call (a
// long Python method on a native thread whose sleep ends after the gate)
// parks there instead of unwinding through this module's frames. `call`
// must own nothing that needs destroying.
template <class Call>
auto parking_on_exit(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    // CPython's pthread_exit: never rethrown, so never ended.
    park_thread_for_good();
  }
}

}  // namespace tavrel::python
