// The local model run: the local session, the engine's close and the merge
// of the two.
#include "runtime/local_run.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "env/client/env_client.h"
#include "runtime/client_env_endpoint.h"
#include "runtime/noop_hooks.h"
#include "runtime/run_route.h"
#include "wire/uuid_v7.h"

namespace tavrel::runtime {

namespace {

using LocalRunResult = std::expected<RouteRunOutput, wire::ServiceError>;

constexpr Duration kLocalCallTimeout{300, 0};
constexpr Duration kLocalShutdownTimeout{5, 0};
constexpr Duration kLocalTelemetryWindow{1, 0};

// Takes the ids and the edition by value to move them in, but the contract by reference, because
// the caller still hands it to the model endpoint afterwards. The execution horizon and the
// environment address have no place in the spec; run_local_session uses them directly.
RuntimeSessionSpec local_spec(const LocalRunOptions& options, std::string session_id, std::string env_id,
                              std::string edition, const wire::EnvContract& contract, std::uint64_t num_envs) {
  RuntimeSessionSpec spec;
  spec.session_id = std::move(session_id);
  spec.env_id = std::move(env_id);
  spec.env_component_id = std::string(kLocalEnvComponent);
  spec.model_component_id = std::string(kLocalModelComponent);
  spec.workflow_edition = std::move(edition);
  // The spec carries the wire form, so the contract that local_run_contract converted is turned
  // back here.
  spec.env_contract = wire::contract_to_wire(contract);
  spec.num_envs = num_envs;
  spec.max_episodes = options.max_episodes;
  spec.base_seed = options.base_seed;
  spec.max_episode_steps = options.max_episode_steps;
  spec.max_episode_seconds = options.max_episode_seconds;
  spec.episode_seeds = options.episode_seeds;
  spec.env_reset_timeout = kLocalCallTimeout;
  spec.model_predict_timeout = kLocalCallTimeout;
  spec.env_step_timeout = kLocalCallTimeout;
  spec.route_shutdown_timeout = kLocalShutdownTimeout;
  spec.telemetry_window_interval = kLocalTelemetryWindow;
  spec.close_env = options.close_env;
  return spec;
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions. Failures return as errors, while an exception passes through to run_local_model,
// which catches it.
asio::awaitable<LocalRunResult> run_local_session(std::shared_ptr<model::ModelHandler> engine,
                                                  LocalRunOptions options, base::CancelSignal cancel) {
  auto connecting = env::EnvClient::connect(wire::fmt_endpoint(options.env_address), std::string());
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(wire::service_error_from_wire(connected.error()));
  auto client = std::make_shared<env::EnvClient>(std::move(*connected));

  auto handshaking = client->handshake();
  auto handshake = co_await std::move(handshaking);
  if (!handshake) co_return std::unexpected(wire::service_error_from_wire(handshake.error()));
  // Moves just the contract out of the handshake; its num_envs and workflow edition are still read
  // further down.
  auto contract = local_run_contract(std::move(handshake->env_contract));
  if (!contract) co_return std::unexpected(std::move(contract.error()));

  std::string env_id = wire::new_uuid_v7_string();
  std::string session_id = local_session_id();
  if (std::shared_ptr<model::AdapterRoutes> routes = engine->adapter_routes()) {
    // Uses env_id and the contract in place, so both are moved on only after the resolve has
    // finished. A horizon of 0 becomes 1, while 8 stays 8.
    auto resolving = routes->resolve_adapter(env_id, *contract, std::max<std::uint32_t>(options.execution_horizon, 1));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }

  // One value feeds both the spec and the model endpoint, so the session and the check of action
  // frames agree on the number of lanes.
  const std::uint64_t num_envs = handshake->num_envs;
  // Must come before the model endpoint is built, since that moves the contract away and
  // local_spec still reads it.
  RuntimeSessionSpec spec = local_spec(options, std::move(session_id), std::move(env_id),
                                       std::move(handshake->selected_workflow_edition), *contract, num_envs);
  auto model = engine_handle_new(engine, std::move(*contract), num_envs);
  RouteContext context = local_run_state_new(std::move(spec), std::make_shared<ClientEnvEndpoint>(std::move(client)),
                                             std::move(model), std::make_shared<NoopHooks>());
  // The caller's cancel signal and the local reason enter here. The context built above holds just
  // a default signal and the default reason.
  auto running = run_route(std::move(context), std::move(cancel), std::string(kLocalCancelReason));
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(wire::ServiceError::internal(output.error().message()));
  co_return std::move(*output);
}

}  // namespace

RouteContext local_run_state_new(RuntimeSessionSpec spec, std::shared_ptr<EnvEndpoint> env,
                                 std::shared_ptr<ModelEndpoint> model, std::shared_ptr<RuntimeHooks> hooks) {
  // Designated initialisers must follow the order in which RouteContext declares its fields, so a
  // field added there has to go in at the matching place here.
  return RouteContext{
      .spec = std::move(spec),
      .env = std::move(env),
      .cancel_reason = std::string(kDefaultCancelReason),
      .model = std::move(model),
      .hooks = std::move(hooks),
      .action_space = std::make_shared<const wire::spaces_pb::SpaceSpec>(),
      .observation_space = std::make_shared<const wire::spaces_pb::SpaceSpec>(),
      .owned_model = nullptr,
      .background_predict_allowance = 0,
      .cancel = base::CancelSignal(),
  };
}

std::shared_ptr<LocalModelEndpoint> engine_handle_new(std::shared_ptr<model::ModelHandler> engine,
                                                      wire::EnvContract contract, std::uint64_t num_envs) {
  // The contract is moved into a const object owned by the new handle, so later changes to a
  // caller's copy cannot reach the endpoint.
  return std::make_shared<LocalModelEndpoint>(
      std::move(engine), std::make_shared<const wire::EnvContract>(std::move(contract)), num_envs);
}

// The cast gives the formatter one known integer type whatever pid_t is. Process 4242 gives
// "local-4242". Two runs in one process share this id; their fresh env ids tell them apart.
std::string local_session_id() { return fmt::format("local-{}", static_cast<long long>(::getpid())); }

std::expected<wire::EnvContract, wire::ServiceError> local_run_contract(wire::core_pb::EnvContract contract) {
  auto converted = wire::contract_from_wire(std::move(contract));
  if (!converted) {
    return std::unexpected(
        wire::ServiceError::internal(fmt::format("invalid spaces spec from env: {}", converted.error().message())));
  }
  // Checked before the adapter is resolved and the route is run. Otherwise the gap would surface
  // at the first predict, where the model endpoint refuses a contract without an action space.
  if (!converted->action_space) {
    return std::unexpected(
        wire::ServiceError::internal("env contract has no action_space; a model cannot encode actions without it"));
  }
  return std::move(*converted);
}

std::expected<RouteRunOutput, wire::ServiceError> merge_run_and_close(
    std::expected<RouteRunOutput, wire::ServiceError> session, std::expected<void, wire::ServiceError> close,
    std::string_view context) {
  // With a clean close the session's result passes through as it is, output or error.
  if (close) return session;
  if (session) return std::unexpected(std::move(close.error()));
  // Both errors are flattened to text, so their kinds survive only as words. A session error
  // "internal error: a" and a close error "internal error: b" give "local model run failed:
  // internal error: a; close hook failed: internal error: b" under the local run's context.
  return std::unexpected(wire::ServiceError::internal(
      fmt::format("{}: {}; close hook failed: {}", context, session.error().message(), close.error().message())));
}

asio::awaitable<std::expected<RouteRunOutput, wire::ServiceError>> run_local_model(
    std::shared_ptr<model::ModelHandler> engine, LocalRunOptions options, base::CancelSignal cancel) {
  // The result needs a value before the try block; either the session's outcome or the caught
  // exception replaces it.
  LocalRunResult session = std::unexpected(wire::ServiceError::internal("local session did not run"));
  try {
    // Passes a copy of the engine pointer, because the close below still needs it.
    auto running = run_local_session(engine, std::move(options), std::move(cancel));
    session = co_await std::move(running);
  } catch (const std::exception& e) {
    // An endpoint that throws ends the session like any failure: the
    // engine is still closed below.
    session = std::unexpected(wire::ServiceError::internal(e.what()));
  }
  // Stands after the try block and not in the handler, since C++ does not allow co_await inside a
  // catch clause. Both outcomes of the session reach it.
  auto closing = engine->close();
  auto closed = co_await std::move(closing);
  // Logged for this combination because the merge then returns the close error and the episode
  // count would be lost. It must run before the merge, which moves both results away.
  if (session && !closed) {
    TAVREL_WARN(kLocalRunLogTarget, "engine close failed after a completed run; its completed episodes are dropped",
                TAVREL_FIELD("error", closed.error().message()),
                TAVREL_FIELD("episodes", static_cast<std::uint64_t>(session->episodes.size())));
  }
  co_return merge_run_and_close(std::move(session), std::move(closed), kLocalRunFailedContext);
}

}  // namespace tavrel::runtime
