// The four operations of each Python environment backend: one environment
// (the single-environment backend, served to the service as one lane) and a
// vectorized one.
//
// Each runs in the frame of backend_operation_frame.h: the checks that need
// no Python, the total phase "server.{op}.total" on the backend's profiler,
// one new environment reference moved into the blocking body together with
// copies of the space specs it needs, the wait, the timing record stored, the
// observations checked in lane order and the warnings put into the infos.
// Refusals before the total phase start record no sample and call no Python;
// a failed body records the elapsed time with 0 bytes and leaves the timing
// record as it was; an observation refused after the body has its sample and
// its timing kept, only its result is withheld.
//
// Every operation needs exclusive use of the backend for its whole run
// (BackendView) and yields its result or a SpaceError.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "env/single_env.h"
#include "env/vector_env.h"
#include "python/server/backend_view.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"

namespace tavrel::python {

// ---- One environment -------------------------------------------------------------
// Each first refuses a record that is not one lane without the vector API:
// "{op} is only supported for single-env native adaptation".

// Without an action there is no check and the environment's step gets None.
// Bytes of the total phase: the observation's payload plus the number of
// info entries.
asio::awaitable<env::BackendResult<env::SingleStep>> single_env_step(BackendView backend,
                                                                     std::optional<spaces::ValueTree> action);

// reset(seed=, options=) with only what is given; bytes as for step.
asio::awaitable<env::BackendResult<env::SingleReset>> single_env_reset(BackendView backend,
                                                                       std::optional<std::uint64_t> seed,
                                                                       std::optional<wire::InfoMap> options);

// An index other than 0 is refused with "single-env render only supports
// env_index 0, got {i}" (an invalid value). Bytes: the frame's length.
asio::awaitable<env::BackendResult<env::RenderFrame>> single_env_render(BackendView backend,
                                                                        std::optional<std::uint32_t> env_index);

// After a successful close the profiler's summary is logged (once per
// profiler); a failed close logs none and leaves it to the backend's release.
asio::awaitable<env::BackendResult<void>> single_env_close(BackendView backend);

// ---- A vectorized environment ---------------------------------------------------------

// Exactly num_envs actions ("expected {n} actions, got {m}", an invalid
// value), each checked in lane order before any Python. Bytes: the actions'
// and the observations' payloads summed over the lanes.
asio::awaitable<env::BackendResult<env::VectorStep>> vector_env_step(BackendView backend,
                                                                     std::vector<spaces::ValueTree> actions);

// The whole vector is reset: lane indices never reach here (the interface's
// partial reset refuses them first). Bytes: the observations' payloads.
asio::awaitable<env::BackendResult<env::VectorReset>> vector_env_reset(BackendView backend,
                                                                       std::vector<std::uint64_t> seeds,
                                                                       std::optional<wire::InfoMap> options);

// The frame of lane `env_index` (lane 0 when the request names none) when
// the environment renders one frame per lane, else the frame of the whole
// vector, whichever lane was asked for.
asio::awaitable<env::BackendResult<env::RenderFrame>> vector_env_render(BackendView backend,
                                                                        std::optional<std::uint32_t> env_index);

// As the single close; yields no final episodes.
asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> vector_env_close(BackendView backend);

}  // namespace tavrel::python
