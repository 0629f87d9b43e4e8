// KeptException: the first exception of the Python calls that a run in this
// process makes for its Python caller (the model calls of a local run), kept
// so that the caller can raise its own error `from` it: the run reports the
// exception by its text alone, and without the chain the caller would never
// see where in the model it was raised.
//
// Ownership and threads: shared by the run's model worker, which keeps, and
// the calling method, which takes; both touch it only with the interpreter
// lock held, and that lock is what guards it. The last holder may drop it on
// any thread (its reference then goes through the deferred release).
#pragma once

#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {

class KeptException {
 public:
  // Keeps `exception` (an instance) unless one is kept already.
  void keep(PyObject* exception);
  // The kept exception, handed over; empty when none was kept.
  PyRef take();

 private:
  PyRef kept_;
};

// With an error set: sets `cause` as its __cause__ (as `raise error from
// cause` does) when the error's text holds cause's own text, that is when
// the error reports that very exception; else leaves it without one. The
// error stays set either way. Needs the lock.
void chain_cause_if_reported(PyRef cause);

}  // namespace tavrel::python
