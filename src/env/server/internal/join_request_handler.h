// handle_join_request: one request of a Join stream turned into exactly one
// reply, for the single-environment and for the vectorized service.
//
// The Join session awaits each call before it reads the next request, so
// one session's requests are handled strictly in order; the environment
// lock serialises them against anything else that drives the backend.
// Every failure becomes an error reply carrying the request id, and the
// session goes on.
//
// Concurrency: a coroutine run on the session's executor. Which locks each
// kind takes is told by the kind's own header (reset_handling.h,
// step_handling.h, render_close_configure.h); a request without a kind
// takes none, so it is answered even while the environment is busy.
#pragma once

#include <asio.hpp>

#include "base/clock.h"
#include "env/server/internal/join_request_handler_handles.h"
#include "wire/env_pb.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The answer to a request without a kind (also one carrying only a kind
// this build does not know, which decodes as none): Unsupported,
// recoverable, "empty or unrecognized Join request (a newer-edition arm
// this build does not implement?)".
wire::EnvError unrecognized_request_error();

// Handles `request` against `env` and `tracker` for the service `variant`
// and returns its reply: the request id echoed, the kind's reply or error,
// and the timing fields of assemble_join_reply (endpoint_total_ns from the
// moment this call began, on `clock`, always set). Never fails; `clock`
// must outlive the call.
asio::awaitable<wire::env_pb::JoinResponse> handle_join_request(
    EnvVariant variant, wire::env_pb::JoinRequest request, ServedEnvHandle env, TrackerHandle tracker,
    const base::Clock& clock = base::system_clock());

}  // namespace tavrel::env
