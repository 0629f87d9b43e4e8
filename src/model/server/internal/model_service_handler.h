// ModelServiceHandler: the three call handlers of one model service
// (Handshake, Join, Shutdown) over the state every call of the serve call
// shares.
//
// Every call passes the route-token check first: the adaptor runs it on
// the call's metadata before it reads any message, and each handler runs
// it again before anything else, so a refused call gets status 16 whatever
// its message holds.
//
// Ownership and threads: one handler per serve call, held by the gRPC
// adaptor through a shared handle and called concurrently from any executor
// thread. It only reads its state; the lifecycle arbitrates racing
// Shutdown calls itself.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "model/server/internal/model_join_stream.h"
#include "model/server/internal/model_service_state.h"
#include "wire/service_interfaces.h"

namespace tavrel::model {

// The texts the handlers answer with.
inline constexpr std::string_view kInvalidRouteToken = "invalid route token";
inline constexpr std::string_view kModelHandshakeMissingBase = "handshake request missing base";
inline constexpr std::string_view kModelShutdownMissingBase = "shutdown request missing base";
inline constexpr std::string_view kModelRemoteShutdownDisabled = "remote shutdown is disabled for this model endpoint";
inline constexpr std::string_view kModelDefaultShutdownReason = "remote shutdown";

class ModelServiceHandler final : public wire::ModelService {
 public:
  // `dispatch` replaces the requests' dispatch over the state's context
  // (tests stand a stub in for it).
  explicit ModelServiceHandler(std::shared_ptr<const ModelServiceState> state,
                               std::optional<ModelJoinDispatch> dispatch = std::nullopt);

  // Status 16 "invalid route token" unless the call's `authorization`
  // matches the route token (an empty route token admits every call).
  wire::GrpcResult<void> admit_call(const wire::GrpcMetadata& metadata) const override;

  // Token check, then status 3 without `base`; otherwise always a reply:
  // compatible exactly when the trimmed generation is this protocol's, with
  // this process's identity as "tavrel-model", the concurrent-predict
  // capability, the supported editions, and for an incompatible peer the
  // mismatch text naming its generation as sent. Pins no edition.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::HandshakeResponse>>> Handshake(
      wire::GrpcRequest<wire::model_pb::HandshakeRequest> request) override;

  // Token check (nothing is started for a refused call), then the stream's
  // tasks (model_join_stream.h) with the state's permits and idle activity;
  // the reply stream is returned at once.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinReplies>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::model_pb::JoinRequest>> request) override;

  // Token check, then status 3 without `base`; accepted false when remote
  // shutdown is off (nothing else happens); otherwise requests shutdown on
  // the lifecycle (the first request's reason wins; an empty reason is
  // "remote shutdown", a blank one is kept) and replies accepted, also when
  // an earlier call started the shutdown.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::model_pb::ShutdownRequest> request) override;

  const ModelServiceState& state() const { return *state_; }

 private:
  const std::shared_ptr<const ModelServiceState> state_;
  // A test's stand-in; absent: each stream dispatches over its own context.
  std::optional<ModelJoinDispatch> dispatch_;
};

}  // namespace tavrel::model
