// JoinSession: the task that serves one admitted Join stream of the
// environment service.
//
// It reads one request at a time, has it answered by handle_join_request
// inside a request span, and writes the reply to the call (the writer
// encodes it and hands it to gRPC, having first taken up the outcome of the
// reply before) before it reads the next one, so replies leave in request
// order and at most one request of the service is handled at any moment. The session ends at the
// end of the inbound stream, on an inbound error status, when a reply cannot
// be delivered (the client went away), or after a close request; it then
// completes the episodes still active and frees the session slot.
//
// After a close request the slot is freed before the close reply is written:
// a client that closes and connects again at once must find the service
// free, not "already has an active Join session".
//
// The session never watches the serve lifecycle: a server shutdown reaches
// it through its stream. Dropped while suspended (runtime torn down), it
// still frees the slot and ends the activity of a request in progress, but
// completes no episodes and logs nothing.
//
// Threads: a detached coroutine on the strand of its call; it holds no
// lock between requests.
#pragma once

#include <optional>
#include <string_view>

#include <asio.hpp>

#include "env/server/internal/join_request_handler_handles.h"
#include "env/server/internal/session_slot_guard.h"
#include "wire/env_pb.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"
#include "wire/service_interfaces.h"
#include "wire/session_activity.h"

namespace tavrel::env {

using JoinReplyWriter = wire::JoinReplyWriter<wire::env_pb::JoinResponse>;

inline constexpr std::string_view kJoinStreamClosedPrefix = "join stream closed: ";
inline constexpr std::string_view kReplyReceiverClosed =
    "env join response receiver closed before response could be delivered";
inline constexpr std::string_view kAbruptSessionEpisodes =
    "completed episodes left active by an abruptly-ended session";
inline constexpr std::string_view kSessionEndedReason = "session ended";

// The display of an inbound error status in the "join stream closed" event:
// the code's name and the message, the message cut to a few hundred bytes.
std::string join_status_display(const wire::GrpcStatus& status);

// Everything a session owns, handed over by the Join handler.
struct JoinSessionParts {
  EnvVariant variant;
  SessionSlotGuard slot;
  wire::InboundStream<wire::env_pb::JoinRequest> inbound;
  ServedEnvHandle env;
  TrackerHandle tracker;
  JoinReplyWriter replies;
  std::optional<wire::SessionActivitySender> idle_activity;
};

// Runs one session to its end (see the file comment). Never throws out of
// its waits except asio's operation_aborted when it is cancelled.
asio::awaitable<void> join_session(JoinSessionParts parts);

}  // namespace tavrel::env
