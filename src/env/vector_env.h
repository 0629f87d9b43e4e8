// VectorEnv: the asynchronous interface through which the environment
// service drives an environment backend of num_envs lanes, and its result
// records.
//
// The service never knows what kind of environment it serves: a Python
// vectorized environment, a single environment served as one lane
// (single_env.h), or a native test backend all answer through this
// interface. Every operation is a coroutine that yields its result or a
// spaces::SpaceError; the service turns the error into the reply's EnvError
// (vector_env_error.h).
//
// Concurrency: operations never overlap on one backend. The service holds
// the backend (inside its ServedEnv, served_env.h) for exclusive use from
// the start of an operation until its coroutine completes, so an
// implementation needs no lock of its own for its state. An implementation
// that must block (a call into Python, file I/O) hands that work to the
// runtime's blocking pool (base::Runtime::run_blocking) and never blocks an
// executor thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/shared_bytes.h"
#include "env/episode_record.h"
#include "spaces/space_error.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"
#include "wire/join_timing.h"

namespace tavrel::env {

// What every backend operation yields.
template <class T>
using BackendResult = std::expected<T, spaces::SpaceError>;

// The result of reset and reset_subset.
struct VectorReset {
  std::optional<wire::InfoMap> infos;          // one map for the whole vector
  std::vector<spaces::ValueTree> observations;  // one per lane, in lane order
  // The single-lane adaptation puts the single reset's episode id here when
  // it has one; other backends leave it empty. The reset adapters ignore it.
  std::vector<std::string> episode_ids;
};

// The result of step. observations, rewards, terminated and truncated must
// each hold num_envs entries; the step adapter checks this and fails the
// step otherwise.
struct VectorStep {
  std::optional<wire::InfoMap> infos;
  std::vector<spaces::ValueTree> observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  // Episodes the backend itself reports as finished during this step;
  // usually empty.
  std::vector<EpisodeRecord> completed_episodes;
  // Left empty by backends (the step adapter ignores it); the remote
  // environment fills it with the lanes' episode ids.
  std::vector<std::string> episode_ids;
};

// A rendered frame; nullopt when the backend has no frame to give.
using RenderFrame = std::optional<base::SharedBytes>;

class VectorEnv {
 public:
  virtual ~VectorEnv() = default;

  // ---- Properties, fixed for the backend's life ------------------------------

  // The number of lanes, at least 1.
  virtual std::uint64_t num_envs() const = 0;
  // The space of one lane's observation and of one lane's action.
  virtual const spaces::SpaceSpec& observation_space() const = 0;
  virtual const spaces::SpaceSpec& action_space() const = 0;
  // The backend's own measurements of its last operation. The adapters read
  // its lane_skew_ns, decode_ns and encode_ns and then clear the whole
  // record (timing_fold.h); other fields are the backend's business.
  virtual wire::JoinTiming& phase_timings() = 0;

  // ---- Operations ----------------------------------------------------------------
  // `timeout_ms` is the request's deadline in milliseconds, 0 meaning none.
  // It is handed over for the backend's own use; the service applies the
  // deadline on its side regardless.

  // Resets the lanes. `seeds` are as the client sent them (possibly empty);
  // `env_indices` is empty for a reset of the whole vector.
  virtual asio::awaitable<BackendResult<VectorReset>> reset(std::vector<std::uint64_t> seeds,
                                                            std::optional<wire::InfoMap> options,
                                                            std::vector<std::int32_t> env_indices,
                                                            std::int64_t timeout_ms) = 0;

  // Resets the lanes listed in `env_indices`. The default body: with an
  // empty list it is reset(seeds, options, env_indices, timeout_ms), its
  // result unchanged; otherwise it fails with the runtime-error kind and
  // partial_reset_unsupported_message(env_indices), without touching the
  // backend, so every lane stays as it was. A backend that can reset single
  // lanes overrides it.
  virtual asio::awaitable<BackendResult<VectorReset>> reset_subset(
      std::vector<std::int32_t> env_indices, std::vector<std::uint64_t> seeds,
      std::optional<wire::InfoMap> options, std::int64_t timeout_ms);

  // Steps every lane with `actions`, one per lane in lane order.
  virtual asio::awaitable<BackendResult<VectorStep>> step(std::vector<spaces::ValueTree> actions,
                                                          std::int64_t timeout_ms) = 0;

  // Renders lane `env_index`, or whatever the backend renders when the
  // request names no lane (nullopt).
  virtual asio::awaitable<BackendResult<RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                             std::int64_t timeout_ms) = 0;

  // Closes the backend and yields its final episodes.
  virtual asio::awaitable<BackendResult<std::vector<EpisodeRecord>>> close() = 0;
};

// The refusal text of the default reset_subset: "partial reset of sub-envs
// {lanes} is not supported by this environment. ..." with the lanes in list
// form, in request order ("[1, 3]").
std::string partial_reset_unsupported_message(const std::vector<std::int32_t>& env_indices);

}  // namespace tavrel::env
