// The machinery of one model Join stream between the gRPC adaptor and the
// request dispatch: it reads requests one at a time, runs up to `permits` of
// them at once, keeps requests that name the same env id one after another
// in arrival order, lets a close run only after every earlier request with
// an env id, and writes each reply to the call as soon as its request is
// handled, so replies leave in completion order (clients pair them by
// request_id).
//
// Three kinds of task, all detached from the call (its end or cancellation
// stops none of them):
//   - the inbound task pulls one request at a time, stamps its arrival when
//     decoded, and hands it over a one-slot queue; it stops at the end of
//     input, at an inbound error (DEBUG "model join stream closed: {}"), or
//     right after queueing a close, so nothing sent after a close is read;
//   - the dispatch task takes each request's OrderTicket, then a permit (in
//     that order, so a long wait for a permit never reorders an env id's
//     requests), reports the request's activity and starts its task; it
//     stops after starting a close;
//   - a request task waits for its predecessors, runs the dispatch, fires
//     its completions, then writes its reply through the call's reply
//     writer, which encodes it and hands it to gRPC once the write before
//     it is done (WARN "model join response receiver closed before
//     response could be delivered" when the client is gone). Its
//     completions, permit and activity are released however the task ends.
// The reply stream ends (status OK) once the dispatch task and every
// request task have let go of their reply writers, after the replies
// written.
//
// A fault escaping a dispatch (an exception) is answered with an Internal
// error reply carrying its text: the client has no time-out of its own, so
// a request left unanswered would stay in flight on its side for ever.
//
// Threads: every task runs on a strand of its own; the inbound and dispatch
// tasks over the call's executor (a server's call loop), the request tasks
// over the runtime's io_context, whose executor threads hand every blocking
// job to the blocking pool: the call's loop may run blocking jobs inline on
// its own thread, and one slow model call there would stall the stream.
// Waits (request queue, permit, predecessors, the write before) hold no
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "wire/inbound_stream.h"
#include "wire/model_pb.h"
#include "wire/service_interfaces.h"
#include "wire/session_activity.h"

namespace tavrel::model {

inline constexpr std::string_view kModelJoinStreamClosedPrefix = "model join stream closed: ";
inline constexpr std::string_view kModelReplyReceiverClosed =
    "model join response receiver closed before response could be delivered";

// Requests one stream runs at once without a configured concurrency.
inline constexpr std::size_t kDefaultJoinPermits = 32;

// Answers one request with exactly one reply: the request, its arrival
// instant and the stream's requests in dispatch at its start (itself
// included).
using ModelJoinDispatch = std::function<asio::awaitable<wire::model_pb::JoinResponse>(
    wire::model_pb::JoinRequest, std::chrono::steady_clock::time_point, std::uint32_t)>;

// 32 when unset, 1 for 0, otherwise the value.
std::size_t join_permits_for(const std::optional<std::uint32_t>& join_concurrency);

struct ModelJoinSettings {
  std::size_t permits = kDefaultJoinPermits;
  // Present only when the serve call has an idle watcher: Started when a
  // request has its permit, Ended when its task ends.
  std::optional<wire::SessionActivitySender> idle_activity;
  ModelJoinDispatch dispatch;
};

// What the adaptor starts once the stream is admitted: run_model_join with
// the call's writer.
wire::JoinWriterStart<wire::model_pb::JoinResponse> start_model_join(
    const asio::any_io_executor& executor, wire::InboundStream<wire::model_pb::JoinRequest> inbound,
    ModelJoinSettings settings);

// Starts the stream's inbound and dispatch tasks on `executor`, their
// replies going to `replies`, and returns at once.
void run_model_join(const asio::any_io_executor& executor, wire::InboundStream<wire::model_pb::JoinRequest> inbound,
                    ModelJoinSettings settings, wire::JoinReplyWriter<wire::model_pb::JoinResponse> replies);

}  // namespace tavrel::model
