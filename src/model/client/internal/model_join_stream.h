// The client side of the model Join stream: the round trip that registers a
// request under its id and waits for the reply routed to it, the response
// pump that routes every reply and fails every waiter when the stream stops,
// and the request ids.
//
// Ownership and threads: the pending map is shared by the client and the
// pump (PendingModelRequests, model_client.h); the pump owns the reply
// stream and runs detached on a strand of the executor that opened the
// call. A round trip holds its own copies of the request sender and of the
// map, so it never touches a client that has moved away while it waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "model/client/model_client.h"
#include "wire/inbound_stream.h"

namespace tavrel::model {

// Creates the request queue, attaches the token, starts the bidirectional
// Join call and, once the server has admitted it, installs the queue's
// sender (replacing an earlier one) and spawns the pump. A refused call is
// its status through status_to_transport_error and leaves an earlier sender
// in place; "invalid token" fails before anything is sent. Does not look at
// the state. Called by ModelClient::handshake under its exclusive use.
asio::awaitable<std::expected<void, wire::WireError>> open_model_join_stream(ModelClient& client);

// Sends `request` (request_id already set) and returns the reply carrying
// its id. Fails with "handshake not completed" when no Join stream is
// installed; "request_id {id} is already in flight on this stream" (Protocol
// DecodeError) when the id is registered, leaving that entry alone;
// Transport ConnectionClosed when the pump has stopped or the request queue
// is closed (the entry is removed again); the stream's status through
// status_to_transport_error (ERROR "model join stream returned an error
// status"); ConnectionClosed when the slot closes without a value (ERROR
// "model join stream closed while waiting for response"). No deadline of its
// own: a caller that gives up leaves its entry registered until its reply
// arrives or the stream stops, so the id stays in flight until then.
asio::awaitable<std::expected<wire::model_pb::JoinResponse, wire::WireError>> model_join_roundtrip(
    ModelClient& client, wire::model_pb::JoinRequest request);

// Starts model_stream_pump as a detached task on a strand of `executor`.
void spawn_model_stream_pump(const asio::any_io_executor& executor,
                             wire::InboundStream<wire::model_pb::JoinResponse> replies,
                             std::shared_ptr<PendingModelRequests> pending);

// Routes each reply to the slot under its id (a reply whose waiter is gone
// is dropped silently; one with no entry is dropped with WARN "discarding
// model response with no pending request id"). At the end of the stream:
// WARN "model join stream ended", then model_stream_teardown. On a status:
// ERROR "model join stream error from server" when requests wait, DEBUG
// "model join stream closed on teardown" when none do, then
// fail_pending_requests with the status's code and message.
asio::awaitable<void> model_stream_pump(wire::InboundStream<wire::model_pb::JoinResponse> replies,
                                        std::shared_ptr<PendingModelRequests> pending);

// Closes the map to new requests, takes every entry out and completes each
// slot with a status of `code` and `message` (slots whose waiter is gone are
// skipped). The slots are completed after the lock is released.
void fail_pending_requests(PendingModelRequests& pending, wire::GrpcCode code, std::string_view message);

// fail_pending_requests with Unavailable "model join stream ended".
void model_stream_teardown(PendingModelRequests& pending);

// "model-grpc-req-{n}" with the client's counter's new value, from 1; shared
// by every copy of the counter, never reused.
std::string next_model_request_id(const ModelClient& client);

// The context's request_id when a context with a non-empty one is given,
// else next_model_request_id.
std::string request_id_or_next(const std::optional<wire::model_pb::AdapterContext>& context,
                               const ModelClient& client);

// The log name of a request's kind: "resolve_adapter", "predict",
// "release_adapter", "close", "grouped_predict", "reset_adapter", or
// "empty" for none.
std::string_view model_request_kind_name(const wire::model_pb::JoinRequest& request);

}  // namespace tavrel::model
