// Scopes over the interpreter lock.
//
// Both scopes empty the queue of deferred reference drops (deferred_release.h)
// whenever they take the lock, which is what makes "released at the next
// acquisition" true for every thread that enters Python through this
// component.
#pragma once

#include "python/core/python_api.h"

namespace tavrel::python {

// Releases the lock for the scope's lifetime; the thread must hold it.
// Nothing in the scope may touch Python objects.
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
// not take the lock.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace tavrel::python
