/*
 * Connects an environment client and builds the state its Python object keeps. The arguments are
 * checked first, then the connect runs without the interpreter lock, and its failure is carried
 * out as a value to be raised once the lock is back. The contract and the lane count are checked
 * before anything is stored, so a returned state has both spaces and a lane count that fits its
 * kind. Later calls open their spans from that state.
 */
#include "python/client/env_client_state.h"

#include <utility>

#include <fmt/format.h>

#include "python/client/blocking_call.h"
#include "python/client/interruptible_request.h"
#include "python/client/shared_runtimes.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "wire/endpoint_from_address.h"

namespace tavrel::python {

std::string_view env_client_component(EnvClientKind kind) {
  return kind == EnvClientKind::Vector ? "vector_env_client" : "env_client";
}

namespace {

PyExceptionValue connect_timed_out(const SecondsDuration& timeout) {
  return PyExceptionValue{PyExceptionKind::TimeoutError,
                          fmt::format("remote environment connect timed out after {}s", timeout_seconds_text(timeout))};
}

// Drops a connection that will not be kept. Nothing in it needs the lock.
void drop_remote(std::optional<env::RemoteEnv>& remote) {
  // The lock comes back when this scope ends, after the connection is gone, so callers can raise
  // right after the call.
  GilRelease released;
  remote.reset();
}

}  // namespace

PyResult<std::unique_ptr<EnvClientState>> connect_env_client(EnvClientKind kind, std::string_view address,
                                                             std::optional<double> connect_timeout_seconds,
                                                             std::optional<double> request_timeout_seconds) {
  const std::string_view component = env_client_component(kind);
  log_profiling_enabled(component);
  std::shared_ptr<PhaseProfiler> profiler = profiler_new(component);
  base::log::Span span;
  if (profiler->enabled()) {
    span = TAVREL_SPAN(base::log::Level::Info, kClientLogTarget, "tavrel.client.connect",
                       TAVREL_FIELD("address", address));
  }
  base::log::SpanGuard entered(span);
  // Finished on the success path alone, just before the state is returned.
  PhaseTimer connect_phase = PhaseTimer::start(profiler, "client.connect");

  // The order decides which error a caller with several bad arguments sees: the address first,
  // then request_timeout_seconds, then connect_timeout_seconds.
  auto runtime = shared_client_runtime();
  if (!runtime) return raise_exception_value(runtime.error());
  auto endpoint = wire::endpoint_from_address(address);
  if (!endpoint) return raise_exception_value(error_to_py(std::move(endpoint.error())));
  auto request_timeout = timeout_from_seconds(request_timeout_seconds, "request_timeout_seconds");
  if (!request_timeout) return raise_exception_value(request_timeout.error());

  // Held, and dropped, with the lock: it may carry a handler's exception.
  std::optional<RequestFailure> failure;
  std::optional<env::RemoteEnv> remote;
  {
    GilRelease released;
    auto connect_timeout = timeout_from_seconds(connect_timeout_seconds, "connect_timeout_seconds");
    if (!connect_timeout) {
      // Only stored here, because raising needs the lock that this block has given up.
      failure = connect_timeout.error();
    } else {
      // Ctrl+C ends a connect to a listener that never answers, or a
      // handshake held up by a busy environment, within a tick.
      auto connected = run_interruptible_request_on_caller<env::RemoteEnv>(
          **runtime, *connect_timeout, env::RemoteEnv::connect(std::move(*endpoint)),
          [&] { return connect_timed_out(**connect_timeout); });
      if (connected) {
        remote.emplace(std::move(*connected));
      } else {
        failure.emplace(std::move(connected.error()));
      }
    }
  }
  if (failure) return raise_request_failure(std::move(*failure));

  // A reference into the connection: it must not be used after drop_remote or after remote is
  // moved.
  const wire::EnvContract& contract = remote->contract();
  for (const auto& [space, field] : {std::pair{&contract.observation_space, "observation_space"},
                                     std::pair{&contract.action_space, "action_space"}}) {
    if (!space->has_value()) {
      drop_remote(remote);
      return raise(PyExc_RuntimeError, fmt::format("remote environment contract missing {}", field));
    }
  }
  const std::uint64_t lanes = remote->num_envs();
  // A count of 0 is refused by both kinds: here as less than 2, below as not 1.
  if (kind == EnvClientKind::Vector && lanes < 2) {
    drop_remote(remote);
    return raise(PyExc_ValueError, "RemoteVectorEnv requires an endpoint with num_envs >= 2");
  }
  if (kind == EnvClientKind::Single && lanes != 1) {
    // The text is built before the drop because it reads the address from the connection.
    std::string text = fmt::format("Endpoint {} serves {} environments. Use RemoteVectorEnv instead.",
                                   remote->client().address(), lanes);
    drop_remote(remote);
    return raise(PyExc_ValueError, text);
  }

  // Copied while contract is still valid; the move of remote below would leave the reference
  // pointing at a moved-from object.
  spaces::SpaceSpec observation_space = *contract.observation_space;
  spaces::SpaceSpec action_space = *contract.action_space;
  auto state = std::make_unique<EnvClientState>(EnvClientState{
      .remote = std::move(*remote),
      .endpoint = {},
      .observation_space = std::move(observation_space),
      .action_space = std::move(action_space),
      .request_timeout = *request_timeout,
      .runtime = *runtime,
      .profiler = std::move(profiler),
      .num_envs = lanes,
  });
  // Read from the connection in its final place, since the initializer above has already moved
  // remote into the state.
  state->endpoint = state->remote.client().address();
  phase_timer_finish(std::move(connect_phase), 0);
  return state;
}

// With profiling off, span_ stays empty and entered_ unset, so the call enters no span. When set,
// entered_ is destroyed before span_, being declared after it, so the span is left before it is
// released.
ClientOpSpan::ClientOpSpan(const EnvClientState& state, std::string_view op) {
  // A client's profiling is decided when it connects, as its profiler is:
  // reading the environment on every call would cost each step a scan of
  // it, and the spans and the profiler's phases could disagree.
  if (!state.profiler || !state.profiler->enabled()) return;
  span_ = TAVREL_SPAN(base::log::Level::Info, kClientLogTarget, "tavrel.client", TAVREL_FIELD("op", op),
                      TAVREL_FIELD("address", state.endpoint));
  entered_.emplace(span_);
}

}  // namespace tavrel::python
