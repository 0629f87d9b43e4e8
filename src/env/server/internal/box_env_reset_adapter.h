// A reset request held as one operation, ready to be run under the
// request's deadline.
//
// The Join handler builds the operation, then hands it to run_with_deadline
// (run_with_deadline.h), which may race it against a timer and, on an
// overrun, still drain it to its end. The operation is a coroutine whose
// heap-allocated frame owns the request; nothing runs until it is first
// awaited.
#pragma once

#include "base/clock.h"
#include "env/server/internal/env_service_adapters.h"
#include "env/server/internal/served_env.h"
#include "wire/env_pb.h"

#include <asio.hpp>

namespace tavrel::env {

// Which reset adapter an operation runs.
enum class ResetAdapter {
  Whole,   // reset_service: the whole vector
  Subset,  // reset_subset_service: the lanes the request names
};

// One call of reset_service or reset_subset_service (reset_adapter.h) on
// `served` with `request`, not yet started. `served` and `clock` must
// outlive the operation; the caller keeps `served` exclusively until the
// operation has ended, also when its deadline has passed.
asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>> box_env_reset_adapter(
    ServedEnv& served, wire::env_pb::ResetRequest request, ResetAdapter adapter,
    const base::Clock& clock = base::system_clock());

}  // namespace tavrel::env
