// The three call handlers of the environment service.
#include "env/server/internal/env_service_handler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/executor_target.h"
#include "base/task_strand.h"
#include "env/server/internal/join_session.h"
#include "env/server/internal/run_with_deadline.h"
#include "wire/contract_conversion.h"
#include "wire/handshake.h"
#include "wire/peer_info.h"
#include "wire/token.h"

namespace tavrel::env {

namespace {

using wire::GrpcCode;
using wire::GrpcResponse;
using wire::GrpcResult;
using wire::GrpcStatus;
using wire::env_pb::HandshakeRequest;
using wire::env_pb::HandshakeResponse;
using wire::env_pb::ShutdownRequest;
using wire::env_pb::ShutdownResponse;

// Peer texts are cut to this many bytes in logs: a Handshake may be up to
// 256 MiB, and it must never become a log line of that size.
constexpr std::size_t kPeerTextLimit = 256;
// At most this many offered editions are listed in the log.
constexpr std::size_t kLoggedEditionLimit = 16;

// Answers the environment service's three calls, each of which checks the endpoint token before
// acting on the request. Handshake logs the peer in bounded form and replies with the contract if
// the protocol matches. Join claims the single session slot and returns a start function; the
// session begins only when that function is called with a reply writer, and then runs detached
// from the call handler. Shutdown passes the request on to the lifecycle if the options allow it.
// The environment and tracker handles are shared with the session.
std::string bounded_peer_text(std::string_view text) {
  if (text.size() <= kPeerTextLimit) return std::string(text);
  // If the cut would fall inside a UTF-8 character, the loop steps back to its first byte. With a
  // three-byte character starting at byte 255, text[256] is a continuation byte, so cut becomes
  // 255 and the character is dropped whole. The size check above keeps text[cut] in range.
  std::size_t cut = kPeerTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...", text.substr(0, cut));
}

// Limits both the number of editions and the length of each, so the joined text stays small for
// any request. For 20 editions it lists 16 and ends with "... (4 more)".
std::string logged_editions(const std::vector<std::string>& editions) {
  std::string joined;
  const std::size_t shown = std::min(editions.size(), kLoggedEditionLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += ", ";
    joined += bounded_peer_text(editions[i]);
  }
  if (editions.size() > shown) joined += fmt::format(", ... ({} more)", editions.size() - shown);
  return joined;
}

}  // namespace

// The tracker is held through a shared pointer because the session started by Join keeps using it
// after the handler call has returned.
EnvServiceHandler::EnvServiceHandler(EnvVariant variant, std::string token, wire::ServeOptions options,
                                     ServedEnvHandle env, wire::Lifecycle lifecycle,
                                     std::optional<wire::SessionActivitySender> idle_activity)
    : variant_(variant),
      options_(std::move(options)),
      token_(std::move(token)),
      env_(std::move(env)),
      tracker_(std::make_shared<Guarded<EpisodeTracker>>()),
      lifecycle_(std::move(lifecycle)),
      session_active_(std::make_shared<std::atomic<bool>>(false)),
      idle_activity_(std::move(idle_activity)) {}

// Uses the same token and refusal text as the checks inside the three calls, so a caller sees the
// same answer whichever check refuses it.
GrpcResult<void> EnvServiceHandler::admit_call(const wire::GrpcMetadata& metadata) const {
  return wire::check_token(token_, metadata, kInvalidEnvToken);
}

asio::awaitable<GrpcResult<GrpcResponse<HandshakeResponse>>> EnvServiceHandler::Handshake(
    wire::GrpcRequest<HandshakeRequest> request) {
  // Null when either base or its peer info is absent; the span then shows empty texts. The pointer
  // refers into the request, which lives in this coroutine's frame.
  const wire::core_pb::PeerInfo* peer =
      request.message.base && request.message.base->peer_info ? &*request.message.base->peer_info : nullptr;
  auto span = TAVREL_SPAN(base::log::Level::Info, kServerLogTarget, "tavrel.grpc.server.handshake",
                          TAVREL_FIELD("peer_component", bounded_peer_text(peer ? peer->component : "")),
                          TAVREL_FIELD("peer_version", bounded_peer_text(peer ? peer->package_version : "")));
  if (auto allowed = wire::check_token(token_, request.metadata, kInvalidEnvToken); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!request.message.base) {
    co_return std::unexpected(GrpcStatus{GrpcCode::InvalidArgument, std::string(kHandshakeMissingBase), {}});
  }
  const wire::core_pb::HandshakeRequest& base = *request.message.base;
  const wire::core_pb::PeerInfo identity = base.peer_info ? *base.peer_info : wire::peer_info_default();
  {
    // The guard's block closes before the first co_await, so the span is not left entered while
    // the coroutine is suspended.
    base::log::SpanGuard entered(span);
    TAVREL_INFO(kServerLogTarget,
                fmt::format("Handshake from {} v{} (protocol {}, offered editions [{}])",
                            bounded_peer_text(identity.component), bounded_peer_text(identity.package_version),
                            bounded_peer_text(base.protocol_generation),
                            logged_editions(base.supported_workflow_editions)));
  }
  const bool compatible = wire::is_wire_protocol(base.protocol_generation);

  HandshakeResponse reply;
  if (compatible) {
    auto env = env_;
    // Suspends until the environment is free. The contract is copied under the lock and the lock
    // released before the reply is assembled, so it is held only briefly.
    auto guard = co_await env->mutex.lock();
    wire::core_pb::EnvContract contract = wire::contract_to_wire(env->value.contract);
    // Replaces the stored lane count with the one this variant reports; the change touches the
    // copy only.
    contract.num_envs = lane_count_of(variant_, env->value);
    guard.unlock();
    reply.env_contract = std::move(contract);
  }
  auto& out = reply.base.emplace();
  out.compatible = compatible;
  out.peer_info = wire::local_peer_info(wire::kEnvComponent);
  out.capabilities = wire::capabilities_map({});
  out.supported_workflow_editions = wire::supported_editions();
  // A mismatch is not a gRPC error: the call succeeds with compatible false, so the peer also
  // learns this server's editions and version information.
  if (!compatible) out.error_message = wire::fmt_protocol_mismatch(base.protocol_generation);
  co_return GrpcResponse<HandshakeResponse>{{}, std::move(reply)};
}

namespace {

// The strand `executor` is, or a new one over it.
asio::any_io_executor join_session_strand(const asio::any_io_executor& executor) {
  // Only a strand directly over an io_context executor is recognised. Reusing it keeps the session
  // serialised with its call; a second strand on top would let the two run at the same time.
  if (base::executor_target<asio::strand<asio::io_context::executor_type>>(executor) != nullptr) return executor;
  return base::task_strand(executor);
}

}  // namespace

asio::awaitable<GrpcResult<GrpcResponse<EnvServiceHandler::JoinReplies>>> EnvServiceHandler::Join(
    wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>> request) {
  if (auto allowed = wire::check_token(token_, request.metadata, kInvalidEnvToken); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Claimed after the token check, so a refused caller never touches the flag. The claim then
  // moves into the parts: it lives in the start function first and in the session afterwards.
  auto slot = SessionSlotGuard::try_claim(session_active_);
  if (!slot) {
    TAVREL_WARN(kServerLogTarget, kSessionActiveWarning);
    co_return std::unexpected(GrpcStatus{GrpcCode::FailedPrecondition, std::string(kSessionActiveRefusal), {}});
  }
  // The empty braces stand for the reply writer, which does not exist yet; the start function
  // fills it in before the session is spawned.
  JoinSessionParts parts{variant_, std::move(*slot), std::move(request.message), env_, tracker_, {}, idle_activity_};
  // The session runs on the strand of its call and writes its replies to
  // the call itself, so a reply goes to gRPC from the coroutine that made
  // it. A caller without a strand (none in the server) gets one of the
  // session's own.
  auto executor = co_await asio::this_coro::executor;
  auto strand = join_session_strand(executor);
  // Good for one call: it moves the parts and the strand out of its captures, which is why it has
  // to be mutable.
  JoinWriterStart start = [parts = std::move(parts), strand = std::move(strand)](JoinReplyWriter replies) mutable {
    parts.replies = std::move(replies);
    asio::co_spawn(std::move(strand), join_session(std::move(parts)), [](std::exception_ptr error) {
      // A cancelled wait is how a torn-down runtime ends the task; anything
      // else is a fault worth seeing, never worth crashing the server for.
      if (!error) return;
      // Rethrowing is the way to sort an exception_ptr by type. The system_error handler must come
      // first, since that type derives from std::exception and the next handler would otherwise
      // catch cancellations and log them as errors.
      try {
        std::rethrow_exception(error);
      } catch (const asio::system_error& failure) {
        if (failure.code() == asio::error::operation_aborted) return;
        TAVREL_ERROR(kServerLogTarget, fmt::format("join session failed: {}", failure.what()));
      } catch (const std::exception& failure) {
        TAVREL_ERROR(kServerLogTarget, fmt::format("join session failed: {}", failure.what()));
      } catch (...) {
        TAVREL_ERROR(kServerLogTarget, "join session failed");
      }
    });
  };
  co_return GrpcResponse<JoinReplies>{{}, std::move(start)};
}

asio::awaitable<GrpcResult<GrpcResponse<ShutdownResponse>>> EnvServiceHandler::Shutdown(
    wire::GrpcRequest<ShutdownRequest> request) {
  if (auto allowed = wire::check_token(token_, request.metadata, kInvalidEnvToken); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!request.message.base) {
    co_return std::unexpected(GrpcStatus{GrpcCode::InvalidArgument, std::string(kShutdownMissingBase), {}});
  }
  ShutdownResponse reply;
  auto& out = reply.base.emplace();
  // A disabled switch is answered with a normal reply, accepted false and a message, not with an
  // error status.
  if (!options_.allow_remote_shutdown) {
    out.accepted = false;
    out.message = std::string(kRemoteShutdownDisabled);
    co_return GrpcResponse<ShutdownResponse>{{}, std::move(reply)};
  }
  const std::string& asked = request.message.base->reason;
  // The first request of the serve call wins; a later one changes nothing
  // and is still told it was accepted.
  lifecycle_.request_shutdown(asked.empty() ? std::string(kDefaultShutdownReason) : asked);
  out.accepted = true;
  out.message = asked.empty() ? std::string("shutdown accepted") : fmt::format("shutdown accepted: {}", asked);
  co_return GrpcResponse<ShutdownResponse>{{}, std::move(reply)};
}

}  // namespace tavrel::env
