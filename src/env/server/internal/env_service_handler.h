// EnvServiceHandler: the shared state and the three call handlers of one
// environment service (Handshake, Join, Shutdown), for the single-environment
// and the vectorized variant.
//
// Every call passes the endpoint-token check first. Handshake reads the
// contract under the environment lock; Join admits one session at a time
// through the session flag and hands the admitted stream to its own detached
// session task; Shutdown asks the serve call's lifecycle to stop when remote
// shutdown is allowed.
//
// Ownership and threads: one handler per serve call, held by the gRPC
// adaptor through a shared handle and called concurrently from any executor
// thread. After construction nothing in it changes except `session_active`
// (atomically) and what sits behind the environment and tracker locks, so
// no further synchronisation is needed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "env/server/internal/join_request_handler_handles.h"
#include "env/server/internal/session_slot_guard.h"
#include "wire/lifecycle.h"
#include "wire/serve_options.h"
#include "wire/service_interfaces.h"
#include "wire/session_activity.h"

namespace tavrel::env {

// The texts the handlers answer with.
inline constexpr std::string_view kInvalidEnvToken = "invalid env token";
inline constexpr std::string_view kHandshakeMissingBase = "handshake request missing base";
inline constexpr std::string_view kShutdownMissingBase = "shutdown request missing base";
inline constexpr std::string_view kSessionActiveRefusal =
    "environment already has an active Join session; only one client may be connected at a time";
inline constexpr std::string_view kSessionActiveWarning =
    "rejecting Join stream: environment already has an active session";
inline constexpr std::string_view kRemoteShutdownDisabled =
    "remote shutdown is disabled for this environment endpoint";
inline constexpr std::string_view kDefaultShutdownReason = "remote shutdown";

class EnvServiceHandler final : public wire::EnvService {
 public:
  // `token` is the endpoint token (empty: every call is accepted); of the
  // options the handler reads only `allow_remote_shutdown`, which must
  // already be resolved (see build_env_service). A fresh, empty episode
  // account and a free session slot are created here.
  EnvServiceHandler(EnvVariant variant, std::string token, wire::ServeOptions options, ServedEnvHandle env,
                    wire::Lifecycle lifecycle, std::optional<wire::SessionActivitySender> idle_activity);

  // The token check, made by the adaptor before it reads any message of a
  // call: status 16 "invalid env token" when the call's `authorization`
  // does not match, so a refused caller's body is never taken in. Each
  // operation below checks again, first.
  wire::GrpcResult<void> admit_call(const wire::GrpcMetadata& metadata) const override;

  // Token check, then: status 3 without `base`; otherwise always a reply,
  // compatible or not. A compatible reply carries the contract read under
  // the environment lock (num_envs 1 in the single variant); an incompatible
  // one takes no lock and carries no contract.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> Handshake(
      wire::GrpcRequest<wire::env_pb::HandshakeRequest> request) override;

  // Token check, then admission by compare-and-swap of the session flag:
  // status 9 while another session holds it (that session is untouched);
  // otherwise a start that runs a new detached session task on the call's
  // strand, writing its replies to the call. Reads no request itself.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<JoinReplies>>> Join(
      wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>> request) override;

  // Token check, then: status 3 without `base`; accepted false when remote
  // shutdown is off (nothing else happens); otherwise requests shutdown on
  // the lifecycle (the first request's reason wins) and replies accepted.
  asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> Shutdown(
      wire::GrpcRequest<wire::env_pb::ShutdownRequest> request) override;

  const wire::ServeOptions& options() const { return options_; }
  const std::string& token() const { return token_; }
  const ServedEnvHandle& env() const { return env_; }
  const TrackerHandle& tracker() const { return tracker_; }
  const SessionFlag& session_active() const { return session_active_; }
  EnvVariant variant() const { return variant_; }

 private:
  EnvVariant variant_;
  wire::ServeOptions options_;
  std::string token_;
  ServedEnvHandle env_;
  TrackerHandle tracker_;
  wire::Lifecycle lifecycle_;
  SessionFlag session_active_;
  std::optional<wire::SessionActivitySender> idle_activity_;
};

}  // namespace tavrel::env
