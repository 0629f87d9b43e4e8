// dispatch_model_request: answers one request of a model Join stream with
// exactly one reply, by its kind: resolve_adapter records a route in the
// server's route table once the engine accepted it, release_adapter and
// close forget routes, reset_adapter ends episodes of a route, predict and
// grouped_predict run the engine under the engine lock. Every failure is an
// error reply (model_join_reply.h); the dispatch never fails the stream.
//
// Locks, in the only order they nest: the engine lock (predict,
// grouped_predict, reset_adapter; held across the model call), then the
// route table lock (one map operation at a time, never across an engine
// call). resolve_adapter, release_adapter and close never take the engine
// lock, so they complete while a predict holds it.
//
// The route table and the engine's own routes: resolve takes room in the
// table (its bound refused with kRouteLimitTemplate, code Busy, before the
// engine does any work), claims its spec's bytes (kRouteBytesLimitTemplate,
// also code Busy, as is the engine's refusal of a served route past the
// same byte budget) and writes the entry only after the engine accepted
// the route; release removes the entry before asking the engine; close
// releases the routes its own stream resolved (stream_routes.h), each entry
// removed once the engine released its route, and leaves other streams'
// routes alone. A close stopped by a failed release leaves the failed route and
// those not yet reached to the stream, whose end releases them.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio.hpp>

#include "model/server/internal/model_service_state.h"
#include "wire/model_pb.h"

namespace tavrel::model {

// The context of one new Join stream on `executor`: the server's, with a
// record of the stream's own routes.
DispatchContext stream_dispatch_context(const DispatchContext& server, const asio::any_io_executor& executor);

// `arrival` is when the stream read the request (the start of queue_ns);
// `in_flight` the stream's requests in dispatch at its start, this one
// included. Waits only for the two locks and the engine's operations.
asio::awaitable<wire::model_pb::JoinResponse> dispatch_model_request(wire::model_pb::JoinRequest request,
                                                                     std::chrono::steady_clock::time_point arrival,
                                                                     std::uint32_t in_flight,
                                                                     DispatchContext context);

}  // namespace tavrel::model
