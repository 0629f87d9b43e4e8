// The two backends over a served Python environment, each owning one
// PyEnvBackend record (py_env_backend.h), and the served backend of a
// server: the tagged choice of the two.
//
//   PyEnvironment        one environment (no vector API, one lane), built
//                        by wrap_single_env for PyEnvServer
//   PyVectorEnvironment  a vectorized environment of at least two lanes,
//                        built by wrap_vector_env for PyVectorEnvServer
//
// Releasing either releases its record, in the record's order, on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "python/server/py_env_backend.h"

namespace tavrel::python {

class PyEnvironment {
 public:
  explicit PyEnvironment(PyEnvBackend record) : record_(std::move(record)) {}

  PyEnvBackend& record() { return record_; }
  const PyEnvBackend& record() const { return record_; }

 private:
  PyEnvBackend record_;
};

class PyVectorEnvironment {
 public:
  explicit PyVectorEnvironment(PyEnvBackend record) : record_(std::move(record)) {}

  PyEnvBackend& record() { return record_; }
  const PyEnvBackend& record() const { return record_; }

 private:
  PyEnvBackend record_;
};

// wrap_python_env, then: unless num_envs is 1 and the object has no vector
// API, the record is released and TypeError "EnvServer serves one
// environment. Use VectorEnvServer for vectorized environments." raised.
PyResult<std::unique_ptr<PyEnvironment>> wrap_single_env(PyObject* env, bool native_values);

// wrap_python_env, then the record is released and
//   TypeError "VectorEnvServer requires a vectorized environment. Use
//     EnvServer for one environment." raised for num_envs 1 without the
//     vector API;
//   ValueError "VectorEnvServer requires num_envs >= 2" for any other
//     num_envs below 2 (0, or 1 with the vector API).
PyResult<std::unique_ptr<PyVectorEnvironment>> wrap_vector_env(PyObject* env, bool native_values);

// The backend a server serves.
enum class ServedPyBackendKind : std::uint8_t { Single = 0, Vector = 1 };

struct ServedPyBackend {
  std::variant<std::unique_ptr<PyEnvironment>, std::unique_ptr<PyVectorEnvironment>> backend;

  ServedPyBackendKind kind() const {
    return backend.index() == 0 ? ServedPyBackendKind::Single : ServedPyBackendKind::Vector;
  }
  // The record of whichever backend it is; the backend must not be null.
  PyEnvBackend& record() {
    return std::visit([](auto& held) -> PyEnvBackend& { return held->record(); }, backend);
  }
};

}  // namespace tavrel::python
