// The local model run: a model served by an engine in this process, driven
// against an environment served by another process, for a number of
// episodes (or, without one, until it fails or is cancelled). Its result is
// the driver's run output (the completed episodes and the whole-run
// telemetry) or one ServiceError.
//
// run_local_model runs the local session, then closes the engine whatever
// the session's outcome, and merges the two ("local model run failed").
// The local session, in order, stopping at the first failure:
//   connect an EnvClient to the rendered address, with no token (its own
//   10 s connect timeout); the handshake (contract, workflow edition,
//   num_envs, 0 counted as 1); both failures through service_error_from_wire;
//   the contract converted ("invalid spaces spec from env: {}") and checked
//   for an action space; a UUIDv7 env id and the session id "local-{pid}";
//   the adapter resolved through the engine's adapter_routes when it has
//   them (a model without a configure hook has none: its route is then
//   spec-less with horizon 1, whatever execution_horizon says); the spec
//   (below); the model endpoint, the environment endpoint over the client,
//   the no-op hooks; run_route with the reason "interrupted by the host
//   (signal)". A RuntimeError comes back as ServiceError internal with its
//   display text.
// The spec: session and env ids, components "local-env" and "local-model",
// the negotiated edition, the converted contract, num_envs, the limits and
// seeds of the options, every reset, predict and step bounded by 300 s, the
// route shutdown by 5 s, a telemetry window of 1 s, close_env as given.
//
// Cancellation: the token reaches only the route's driving; the connect,
// the handshake and the resolve run to their end. The caller awaits the run
// to its end after cancelling, so the route shutdown and the engine close
// are done when it returns.
//
// Ownership: the run holds a share of the engine for its whole length and
// the model endpoint holds another, so a predict abandoned by a timeout or
// a cancellation finishes its blocking work before the engine goes. The
// engine's routes stay until its close; nothing removes the route the
// session resolved.
//
// Log events: WARN, target tavrel::model::local, "engine close failed after
// a completed run; its completed episodes are dropped" (fields error,
// episodes) when a close failure replaces a completed run's output.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/cancel_signal.h"
#include "model/engine/model_handler.h"
#include "runtime/local_model_endpoint.h"
#include "runtime/route_context.h"
#include "runtime/route_driver.h"
#include "wire/contract_conversion.h"
#include "wire/core_pb.h"
#include "wire/endpoint.h"
#include "wire/service_error.h"

namespace tavrel::runtime {

inline constexpr std::string_view kLocalRunLogTarget = "tavrel::model::local";
inline constexpr std::string_view kLocalEnvComponent = "local-env";
// The cancel reason of a local run: its caller cancels on a signal.
inline constexpr std::string_view kLocalCancelReason = "interrupted by the host (signal)";
inline constexpr std::string_view kLocalRunFailedContext = "local model run failed";

// What the caller asks of one local run.
struct LocalRunOptions {
  // Episodes to complete; unset runs until failure or cancellation.
  std::optional<std::uint64_t> max_episodes;
  std::optional<std::uint64_t> base_seed;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  std::vector<std::uint64_t> episode_seeds;
  // Where the environment server listens.
  wire::Endpoint env_address;
  // The action-chunk horizon the adapter is resolved for; 0 is read as 1.
  std::uint32_t execution_horizon = 1;
  // Whether the route shutdown closes the environment.
  bool close_env = false;
};

// The route context of a local run: the given parts, the cancel reason
// "cancelled by caller", empty spaces, no owned model endpoint and a
// background predict allowance of 0.
RouteContext local_run_state_new(RuntimeSessionSpec spec, std::shared_ptr<EnvEndpoint> env,
                                 std::shared_ptr<ModelEndpoint> model, std::shared_ptr<RuntimeHooks> hooks);

// The model endpoint over the engine, holding the contract in a new shared
// handle.
std::shared_ptr<LocalModelEndpoint> engine_handle_new(std::shared_ptr<model::ModelHandler> engine,
                                                      wire::EnvContract contract, std::uint64_t num_envs);

// "local-{pid}", the process id in decimal.
std::string local_session_id();

// The environment's contract as the local run takes it: converted
// ("invalid spaces spec from env: {}") and holding an action space ("env
// contract has no action_space; a model cannot encode actions without
// it"), both ServiceError internal.
std::expected<wire::EnvContract, wire::ServiceError> local_run_contract(wire::core_pb::EnvContract contract);

// The session's result after the engine's close: the output when both
// succeeded; the close error alone after a completed session (the output
// dropped); the session error alone after a successful close; both joined
// as internal "{context}: {session}; close hook failed: {close}" otherwise.
std::expected<RouteRunOutput, wire::ServiceError> merge_run_and_close(
    std::expected<RouteRunOutput, wire::ServiceError> session, std::expected<void, wire::ServiceError> close,
    std::string_view context);

// The local run. Runs on an executor of the runtime the engine was built
// with.
asio::awaitable<std::expected<RouteRunOutput, wire::ServiceError>> run_local_model(
    std::shared_ptr<model::ModelHandler> engine, LocalRunOptions options, base::CancelSignal cancel);

}  // namespace tavrel::runtime
