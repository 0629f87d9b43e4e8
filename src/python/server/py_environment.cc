/*
 * Wraps a Python environment object for serving and refuses one of the wrong shape. Both functions
 * let wrap_python_env build the record, check its lane count and vector API, then either move the
 * record into a heap-allocated backend or raise and give it up.
 */
#include "python/server/py_environment.h"

#include "python/core/gil.h"

namespace tavrel::python {

PyResult<std::unique_ptr<PyEnvironment>> wrap_single_env(PyObject* env, bool native_values) {
  auto record = wrap_python_env(env, native_values);
  if (!record) return py_error();
  if (record->num_envs != 1 || record->vector_api) {
    // The refusal is raised, and the record released, under the lock.
    GilAcquire lock;
    // Declared after the lock, so it is destroyed first and the Python references go while the
    // lock is still held.
    PyEnvBackend refused = std::move(*record);
    return raise(PyExc_TypeError,
                 "EnvServer serves one environment. Use VectorEnvServer for vectorized environments.");
  }
  return std::make_unique<PyEnvironment>(std::move(*record));
}

PyResult<std::unique_ptr<PyVectorEnvironment>> wrap_vector_env(PyObject* env, bool native_values) {
  auto record = wrap_python_env(env, native_values);
  if (!record) return py_error();
  if (record->num_envs < 2) {
    GilAcquire lock;
    // Read before the next line moves the record away.
    const bool single = record->num_envs == 1 && !record->vector_api;
    PyEnvBackend refused = std::move(*record);
    if (single) {
      return raise(PyExc_TypeError,
                   "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment.");
    }
    return raise(PyExc_ValueError, "VectorEnvServer requires num_envs >= 2");
  }
  return std::make_unique<PyVectorEnvironment>(std::move(*record));
}

}  // namespace tavrel::python
