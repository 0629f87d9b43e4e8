// The reset adapters: a wire ResetRequest through the backend's reset (or
// reset of chosen lanes) to the observation and infos of a ResetResponse.
//
// The Join handler picks the adapter (reset_subset_service when the request
// names lanes, reset_service otherwise) after its own checks of the request
// and completes the reply itself: request id, the timing fields it takes
// from ServedEnv::response_timing, and what its episode bookkeeping adds.
// A single environment is served as one lane (single_env.h), so one
// procedure serves both kinds of backend; only the expected number of
// observations differs (the backend's lane count, 1 for a single one).
//
// Concurrency: an adapter runs on the service's executor and holds the
// ServedEnv for exclusive use from its start until its answer, the backend
// call included; the caller guarantees that (the environment lock). Nothing
// in it is shared with another request.
#pragma once

#include "base/clock.h"
#include "env/server/internal/env_service_adapters.h"
#include "env/server/internal/served_env.h"
#include "wire/env_pb.h"

#include <asio.hpp>

namespace tavrel::env {

// Resets the whole backend through VectorEnv::reset.
//   Clears served.response_timing first. Passes on: seeds unchanged, options
//   converted when present (absent options reach the backend as none, not
//   as an empty map), env_indices through saturate_u32_list, timeout_ms
//   through backend_timeout_ms; episode_ids are dropped.
//   A backend failure becomes its EnvError (vector_env_error.h); otherwise
//   the answer is encode_reset_observations of the backend's result.
//   On success served.response_timing holds the folded timing (decode: the
//   request conversion; user: the backend call; encode: from the end of the
//   backend call until the reply is built); after any failure it stays
//   empty. `served` and `clock` must outlive the returned operation.
asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>> reset_service(
    ServedEnv& served, wire::env_pb::ResetRequest request,
    const base::Clock& clock = base::system_clock());

// The same through VectorEnv::reset_subset, for a reset of chosen lanes. A
// backend that keeps the default reset_subset refuses non-empty lanes with
// an Internal, not recoverable error naming them.
asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>> reset_subset_service(
    ServedEnv& served, wire::env_pb::ResetRequest request,
    const base::Clock& clock = base::system_clock());

// The reply body of a backend's reset result (its episode_ids are ignored):
//   1. the number of observations must be the backend's lane count (also
//      for a reset of chosen lanes: the backend returns every lane), else
//      Internal, not recoverable, "env returned {n} observations for {N} envs";
//   2. each observation, in lane order, passes conformance_check with the
//      label "observation"; the first rejection is the answer;
//   3. new warnings are added to the backend's infos;
//   4. all observations are encoded as one batched SpaceValue under the
//      observation space, a codec failure giving Internal, not recoverable,
//      with the codec error's text;
//   5. infos are converted when present; absent infos give no infos.
// Warnings recorded in served.warned at step 2 stay there whatever follows.
AdapterResult<wire::env_pb::ResetResponse> encode_reset_observations(ServedEnv& served,
                                                                      VectorReset reset);

}  // namespace tavrel::env
