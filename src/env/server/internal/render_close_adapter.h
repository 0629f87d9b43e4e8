// The render and close adapters: a render request to a frame of at most one
// lane, and the closing of the backend with its final episodes.
//
// The Join handler runs render_service under the request's deadline. The
// environment server runs close_service once, as the close hook of a serve
// call after serving has ended; a close request on a Join stream never
// reaches it (the handler answers that from its own bookkeeping).
//
// Concurrency: both hold the ServedEnv exclusively for the whole call and
// run on the service's executor; the backend operations they await may use
// blocking workers of their own.
#pragma once

#include <vector>

#include "base/clock.h"
#include "env/server/internal/env_service_adapters.h"
#include "env/server/internal/served_env.h"
#include "wire/env_pb.h"

#include <asio.hpp>

namespace tavrel::env {

// Renders one lane. Clears served.response_timing; the lane comes from
// render_env_index (two or more indices: its Unsupported error, and the
// backend is not called); the index reaches the backend unchanged and
// timeout_ms through backend_timeout_ms. A backend failure becomes its
// EnvError (vector_env_error.h). A frame, even an empty one, is the reply's
// frame with format PNG (1); no frame gives no frame and format 0. The
// frame is neither checked nor re-encoded. On success served.response_timing
// holds the folded timing (no decode phase; user: the backend call;
// encode: building the reply); after a failure it stays empty. `served` and
// `clock` must outlive the returned operation.
asio::awaitable<AdapterResult<wire::env_pb::RenderResponse>> render_service(
    ServedEnv& served, wire::env_pb::RenderRequest request,
    const base::Clock& clock = base::system_clock());

// Closes the backend and converts each final episode, in order, with
// episode_record_to_wire (an empty list when there are none). A backend
// failure becomes its EnvError. Never touches served.response_timing.
// `served` must outlive the returned operation.
asio::awaitable<AdapterResult<std::vector<wire::env_pb::EpisodeMetadata>>> close_service(
    ServedEnv& served);

}  // namespace tavrel::env
