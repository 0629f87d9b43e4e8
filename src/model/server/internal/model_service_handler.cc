// The three call handlers of the model service.
#include "model/server/internal/model_service_handler.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/server/internal/model_request_dispatch.h"
#include "wire/handshake.h"
#include "wire/peer_info.h"
#include "wire/token.h"

namespace tavrel::model {

namespace {

using wire::GrpcCode;
using wire::GrpcResponse;
using wire::GrpcResult;
using wire::GrpcStatus;
namespace pb = wire::model_pb;

}  // namespace

// Turns each call into either a gRPC status or a normal reply. Refusals leave as std::unexpected
// before any reply is built, while an incompatible peer or a disabled shutdown is still a
// successful reply whose fields carry the verdict. Handshake and Shutdown compute their whole
// answer in the coroutine; Join only assembles settings, hands the inbound stream to
// start_model_join and returns the reply stream. A dispatch given here serves every Join, and
// without one each Join derives its own from the shared state.
ModelServiceHandler::ModelServiceHandler(std::shared_ptr<const ModelServiceState> state,
                                         std::optional<ModelJoinDispatch> dispatch)
    : state_(std::move(state)), dispatch_(std::move(dispatch)) {}

GrpcResult<void> ModelServiceHandler::admit_call(const wire::GrpcMetadata& metadata) const {
  return wire::check_token(state_->route_token, metadata, kInvalidRouteToken);
}

asio::awaitable<GrpcResult<GrpcResponse<pb::HandshakeResponse>>> ModelServiceHandler::Handshake(
    wire::GrpcRequest<pb::HandshakeRequest> request) {
  if (auto admitted = admit_call(request.metadata); !admitted) co_return std::unexpected(std::move(admitted.error()));
  if (!request.message.base) {
    co_return std::unexpected(GrpcStatus{GrpcCode::InvalidArgument, std::string(kModelHandshakeMissingBase), {}});
  }
  // The request is a by-value parameter held in the coroutine frame, so this reference stays valid
  // until the reply is built.
  const std::string& generation = request.message.base->protocol_generation;
  // The check tolerates surrounding blanks, but the mismatch text below quotes the untrimmed
  // value.
  const bool compatible = wire::is_wire_protocol(generation);

  pb::HandshakeResponse reply;
  auto& out = reply.base.emplace();
  out.compatible = compatible;
  out.peer_info = wire::local_peer_info(wire::kModelComponent);
  const std::vector<std::string> capabilities{std::string(wire::kConcurrentPredictCapability)};
  out.capabilities = wire::capabilities_map(capabilities);
  out.supported_workflow_editions = wire::supported_editions();
  // Answered, not refused: whether to go on with another generation is the
  // client's decision.
  if (!compatible) out.error_message = wire::fmt_protocol_mismatch(generation);
  co_return GrpcResponse<pb::HandshakeResponse>{{}, std::move(reply)};
}

asio::awaitable<GrpcResult<GrpcResponse<ModelServiceHandler::JoinReplies>>> ModelServiceHandler::Join(
    wire::GrpcRequest<wire::InboundStream<pb::JoinRequest>> request) {
  if (auto admitted = admit_call(request.metadata); !admitted) co_return std::unexpected(std::move(admitted.error()));
  ModelJoinSettings settings;
  settings.permits = join_permits_for(state_->options.join_concurrency);
  settings.idle_activity = state_->idle_activity;
  auto executor = co_await asio::this_coro::executor;
  if (dispatch_) {
    // Copied rather than moved, because later Joins on the same handler need it too.
    settings.dispatch = *dispatch_;
  } else {
    // Each stream keeps the record of its own routes: its close releases
    // those, and its end releases what its client left.
    settings.dispatch = [context = stream_dispatch_context(state_->dispatch, executor)](
                            pb::JoinRequest request, std::chrono::steady_clock::time_point arrival,
                            std::uint32_t in_flight) {
      // The context is passed from the closure on each request, so requests of one stream share
      // one route record and another stream's close cannot reach it.
      return dispatch_model_request(std::move(request), arrival, in_flight, context);
    };
  }
  auto start = start_model_join(executor, std::move(request.message), std::move(settings));
  co_return GrpcResponse<JoinReplies>{{}, std::move(start)};
}

asio::awaitable<GrpcResult<GrpcResponse<pb::ShutdownResponse>>> ModelServiceHandler::Shutdown(
    wire::GrpcRequest<pb::ShutdownRequest> request) {
  if (auto admitted = admit_call(request.metadata); !admitted) co_return std::unexpected(std::move(admitted.error()));
  if (!request.message.base) {
    co_return std::unexpected(GrpcStatus{GrpcCode::InvalidArgument, std::string(kModelShutdownMissingBase), {}});
  }
  pb::ShutdownResponse reply;
  auto& out = reply.base.emplace();
  // Tested after the base, so a request without one gets InvalidArgument even when remote shutdown
  // is off.
  if (!state_->options.allow_remote_shutdown) {
    out.accepted = false;
    out.message = std::string(kModelRemoteShutdownDisabled);
    co_return GrpcResponse<pb::ShutdownResponse>{{}, std::move(reply)};
  }
  const std::string& asked = request.message.base->reason;
  // Only the empty text takes the default: a reason of blanks is the
  // caller's own and is kept as sent.
  state_->lifecycle.request_shutdown(asked.empty() ? std::string(kModelDefaultShutdownReason) : asked);
  out.accepted = true;
  // The answer echoes this caller's own text, even if an earlier reason is the one kept: "r" gives
  // "shutdown accepted: r". An empty reason gets the bare text, although the lifecycle was handed
  // the default.
  out.message = asked.empty() ? std::string("shutdown accepted") : fmt::format("shutdown accepted: {}", asked);
  co_return GrpcResponse<pb::ShutdownResponse>{{}, std::move(reply)};
}

}  // namespace tavrel::model
