// The client side of the environment Join call: opened lazily on the first
// request that needs it, its requests written by the requesting coroutine
// itself, its replies moved by a detached response pump into a 32-item
// queue, and taken down by close_env_channel.
//
// Ownership and threads: the pump owns the reply stream and the only sender
// of the reply queue; the queues' shared state keeps both ends valid, so the
// pump may outlive the EnvClient. The pump runs on its own strand of the
// executor that opened the call.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <asio.hpp>

#include "base/log_span.h"
#include "env/client/env_client.h"
#include "wire/inbound_stream.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// Capacity of the reply queue of one Join call.
inline constexpr std::size_t kJoinQueueCapacity = 32;

// Opens the Join call unless both channel halves are already present (then
// success at once, whether or not the call behind them still lives). A
// failed open stores nothing and returns the status converted by
// status_to_transport_error; a token gRPC cannot send fails with "invalid
// token" before anything is sent. Does not look at the connection state.
// The caller holds exclusive use of the client.
asio::awaitable<std::expected<void, wire::WireError>> ensure_env_join_stream(EnvClient& client);

// Spawns the response pump for `replies` on `executor` and returns the
// receiving end of its reply queue.
JoinReplyReceiver open_env_join_stream(const asio::any_io_executor& executor,
                                       wire::InboundStream<wire::env_pb::JoinResponse> replies);

// The pump's body: forwards each reply, waiting for room; stops with a WARN
// when the receiver is gone, a DEBUG at the normal end, or an ERROR and the
// status forwarded as the last item.
asio::awaitable<void> env_join_response_pump(wire::InboundStream<wire::env_pb::JoinResponse> replies,
                                             base::BoundedSender<JoinReplyItem> sender);

// Releases the request writer (ending the client's side of the call after
// the write in flight), closes and releases the reply receiver (queued
// replies discarded), and marks the client Closed. Never fails.
void close_env_channel(EnvClient& client);

// close_env_channel under exclusive use: closes the client locally without
// a word to the server.
void close_env_session_detached(EnvClient& client);

// EnvClient::join_roundtrip without claiming the client: for operations that
// already hold EnvClientUse (the guard is not reentrant). The round trip's
// span is made a child of `parent`, which defaults to the span current where
// the call expression is evaluated (the awaitable starts later, when the
// caller may have left its span).
asio::awaitable<std::expected<wire::env_pb::JoinResponse, wire::WireError>> env_join_roundtrip(
    EnvClient& client, wire::env_pb::JoinRequest request, base::log::Span parent = base::log::Span::current());

// "grpc-req-{n}" with the counter's new value, counting from 1. The counter
// never wraps: at its maximum the process aborts rather than reuse an id.
std::string next_request_id(EnvClient& client);

}  // namespace tavrel::env
