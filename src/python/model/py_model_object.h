// The Python class `PyModel`: a set of Python callables that the model
// engine drives through the model worker (py_model_worker.h).
//
// A PyModel never changes after construction. Every serve or local run
// builds a fresh engine from it (model_engine_from_pymodel.h), so nothing of
// one call is visible to another; the object itself only keeps the
// callables, the fusion flag and its profiler, whose phases accumulate
// across calls.
#pragma once

#include <array>
#include <memory>

#include "python/core/access_counter.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "python/telemetry/phase_profiler.h"

namespace tavrel::python {

inline constexpr std::string_view kModelWorkerComponent = "model_worker";

// What the constructor stored. `predict_fn` is kept as given, None
// included (its first call then fails as calling None does); every optional
// callable given as None is empty. No callable is tested for being
// callable.
struct PyModelState {
  PyRef predict_fn;
  PyRef configure_fn;
  PyRef on_episode_end;
  PyRef on_close;
  PyRef predict_chunk_fn;
  PyRef predict_batch_fn;
  PyRef predict_chunk_batch_fn;
  bool allow_fusion = true;
  std::shared_ptr<PhaseProfiler> profiler;
  // The methods that run the model take shared access to it.
  AccessCounter access;

  // The seven callable slots, for the cycle collector's visit and clear.
  std::array<PyRef*, 7> callables() {
    return {&predict_fn,       &configure_fn,     &on_episode_end,        &on_close,
            &predict_chunk_fn, &predict_batch_fn, &predict_chunk_batch_fn};
  }
};

PyResult<PyTypeObject*> py_model_type();

// The state of a PyModel instance, or null for any other object (nothing
// raised).
PyModelState* py_model_state_or_null(PyObject* object);

}  // namespace tavrel::python
