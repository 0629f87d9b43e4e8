// The step adapter: a wire StepRequest through the backend's step to the
// body of a StepResponse.
//
// The Join handler has already refused a request that names lanes; it
// passes the whole request, then takes ServedEnv::response_timing for the
// reply's timing fields and applies its own checks (per-lane vector
// lengths, autoreset rules, episode accounting) to a successful reply. A
// single environment is served as one lane (single_env.h), so one procedure
// serves both kinds of backend with N = the backend's lane count.
//
// Concurrency: runs on the service's executor, holding the ServedEnv
// exclusively from start to end, the whole backend step included; it
// suspends only while the backend steps and never looks at the deadline
// (the handler does).
#pragma once

#include "base/clock.h"
#include "env/server/internal/env_service_adapters.h"
#include "env/server/internal/served_env.h"
#include "wire/env_pb.h"

#include <asio.hpp>

namespace tavrel::env {

// Steps the backend once. In order, each failure ending the call:
//   1. served.response_timing is cleared;
//   2. the action is decoded under the action space for N lanes (an absent
//      action gives no actions); a codec failure is InvalidAction,
//      recoverable, with the codec error's text;
//   3. action_count_error of the number of actions and N;
//   4. each action, in lane order, passes conformance_check ("action"); the
//      first rejection is returned and the backend is not called;
//   5. the backend steps with the actions and backend_timeout_ms; its
//      failure becomes its EnvError (vector_env_error.h);
//   6. the result's lengths against N, in the order observations,
//      terminated, truncated, rewards: the first mismatch gives Internal,
//      not recoverable, "env returned {n} {label} for {N} envs" (completed
//      episodes are not counted);
//   7. each observation passes conformance_check ("observation");
//   8. the warnings of this call (actions' first) are added to the infos;
//   9. the observations are encoded as one batched SpaceValue; a codec
//      failure is Internal, not recoverable, with the codec error's text.
// The reply carries the rewards unchanged, one mask byte per lane (1 when
// set), the infos when there are any, the completed episodes in wire form
// and no env_indices. On success served.response_timing holds the folded
// timing (decode: steps 2-4; user: step 5; encode: from the end of step 5
// until the reply is built); after any failure it stays empty, and the
// warnings of the failed call are dropped although served.warned keeps
// their pairs. A failure after step 5 comes after the backend has stepped.
// `served` and `clock` must outlive the returned operation.
asio::awaitable<AdapterResult<wire::env_pb::StepResponse>> step_service(
    ServedEnv& served, wire::env_pb::StepRequest request,
    const base::Clock& clock = base::system_clock());

}  // namespace tavrel::env
