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
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "base/runtime.h"
#include "env/single_env.h"
#include "env/vector_env.h"
#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "python/server/py_env_backend.h"

namespace tavrel::python {

// The runtime whose executor runs a backend's operations and whose blocking
// pool runs their Python work is the server's own, bound before it serves
// (bind_runtime); an operation on a backend with none bound fails with
// "{op} task panicked: no runtime bound to the backend". The operations are
// those of backend_operations.h; the service sees PyEnvironment through
// env::SingleLaneEnv.
inline constexpr std::string_view kNoRuntimeBoundText = "no runtime bound to the backend";

class PyEnvironment final : public env::SingleEnv {
 public:
  explicit PyEnvironment(PyEnvBackend record) : record_(std::move(record)) {}

  PyEnvBackend& record() { return record_; }
  const PyEnvBackend& record() const { return record_; }
  // `runtime` must outlive every operation of the backend.
  void bind_runtime(base::Runtime& runtime) { runtime_ = &runtime; }

  const spaces::SpaceSpec& observation_space() const override { return *record_.observation_space; }
  const spaces::SpaceSpec& action_space() const override { return *record_.action_space; }
  wire::JoinTiming& phase_timings() override { return record_.last_call_timings; }

  asio::awaitable<env::BackendResult<env::SingleReset>> reset(std::optional<std::uint64_t> seed,
                                                              std::optional<wire::InfoMap> options,
                                                              std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<env::SingleStep>> step(std::optional<spaces::ValueTree> action,
                                                            std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<env::RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                               std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<void>> close() override;

 private:
  PyEnvBackend record_;
  base::Runtime* runtime_ = nullptr;
};

// Lane indices of reset and render are not used: the Python environment is
// reset and rendered as a whole; a partial reset is the interface's default
// refusal. The request deadlines are the service's.
class PyVectorEnvironment final : public env::VectorEnv {
 public:
  explicit PyVectorEnvironment(PyEnvBackend record) : record_(std::move(record)) {}

  PyEnvBackend& record() { return record_; }
  const PyEnvBackend& record() const { return record_; }
  // As PyEnvironment::bind_runtime.
  void bind_runtime(base::Runtime& runtime) { runtime_ = &runtime; }

  std::uint64_t num_envs() const override { return record_.num_envs; }
  const spaces::SpaceSpec& observation_space() const override { return *record_.observation_space; }
  const spaces::SpaceSpec& action_space() const override { return *record_.action_space; }
  wire::JoinTiming& phase_timings() override { return record_.last_call_timings; }

  asio::awaitable<env::BackendResult<env::VectorReset>> reset(std::vector<std::uint64_t> seeds,
                                                              std::optional<wire::InfoMap> options,
                                                              std::vector<std::int32_t> env_indices,
                                                              std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<env::VectorStep>> step(std::vector<spaces::ValueTree> actions,
                                                            std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<env::RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                               std::int64_t timeout_ms) override;
  asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> close() override;

 private:
  PyEnvBackend record_;
  base::Runtime* runtime_ = nullptr;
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
