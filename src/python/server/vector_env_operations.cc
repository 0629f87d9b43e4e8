// The operations of the vectorized-environment backend.
#include "python/server/backend_operations.h"

#include "python/server/backend_operation_frame.h"

namespace tavrel::python {
namespace {

// Checks the batch, runs one Python step for all environments on a blocking worker, then checks
// each returned observation. A failure at any stage ends the whole batch, so no partial step is
// returned.
asio::awaitable<OperationResult<env::VectorStep>> vector_step_body(BackendView backend,
                                                                   std::vector<spaces::ValueTree> actions) {
  // Comes first so that the lane check and the worker get exactly one action per environment. With
  // 4 environments and 3 actions the error reads "expected 4 actions, got 3".
  if (actions.size() != backend.num_envs) {
    co_return std::unexpected(
        operation_invalid_action(fmt::format("expected {} actions, got {}", backend.num_envs, actions.size())));
  }
  // Shared by the action check here and the observation check after the step, so the infos receive
  // both sets of warnings.
  std::vector<env::ConformanceWarning> warnings;
  auto actions_checked = check_lanes(backend, *backend.action_space, actions, "action", warnings);
  if (!actions_checked) co_return std::unexpected(std::move(actions_checked.error()));
  // Started after the checks on the actions, so the total covers the call into Python and the wait
  // for its worker but not that validation.
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.step.total");
  auto env_ref = new_env_reference(backend, "step");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  // The actions are moved into the call and can't be read here afterwards, which is why their byte
  // count comes back from the worker as action_bytes.
  VectorStepCall call{EnvCallTarget{std::move(*env_ref), backend.profiler},
                      std::move(actions),
                      backend.action_space,
                      backend.observation_space,
                      static_cast<std::size_t>(backend.num_envs),
                      backend.native_values};
  // The lambda takes over the call and moves it on when run, so it is mutable and good for one
  // run. Because it owns its data, it doesn't depend on this coroutine's frame.
  auto pending = run_blocking_python<VectorStepWork>(
      backend.runtime, "step", [call = std::move(call)]() mutable { return run_vector_step_blocking(std::move(call)); });
  auto work = co_await std::move(pending);
  if (!work) co_return std::unexpected(std::move(work.error()));
  // Recorded before the observations are checked, so a refused observation doesn't lose the timing
  // of a step that did run.
  backend.last_timing = work->timing;
  // Counts bytes in both directions, saturating: 64 bytes of actions and 256 of observations
  // report 320. The single-environment step counts observation bytes and info entries instead.
  phase_timer_finish(std::move(total), saturating_sum(work->action_bytes, work->observation_bytes));
  auto observations_checked = check_lanes(backend, *backend.observation_space, work->observations, "observation", warnings);
  if (!observations_checked) co_return std::unexpected(std::move(observations_checked.error()));
  // The warnings have to be in the infos before these are moved into the result just below.
  env::add_conformance_warnings(work->infos, std::move(warnings));
  env::VectorStep result;
  result.infos = std::move(work->infos);
  result.observations = std::move(work->observations);
  result.rewards = std::move(work->rewards);
  result.terminated = std::move(work->terminated);
  result.truncated = std::move(work->truncated);
  co_return result;
}

// Has no check ahead of the worker: seeds and options go into the call as given, next to the
// number of environments. Only the observations that come back are checked, lane by lane.
asio::awaitable<OperationResult<env::VectorReset>> vector_reset_body(BackendView backend,
                                                                     std::vector<std::uint64_t> seeds,
                                                                     std::optional<wire::InfoMap> options) {
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.reset.total");
  auto env_ref = new_env_reference(backend, "reset");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  VectorResetCall call{EnvCallTarget{std::move(*env_ref), backend.profiler},
                       std::move(seeds),
                       std::move(options),
                       backend.observation_space,
                       static_cast<std::size_t>(backend.num_envs),
                       backend.native_values};
  auto pending = run_blocking_python<VectorResetWork>(
      backend.runtime, "reset",
      [call = std::move(call)]() mutable { return run_vector_reset_blocking(std::move(call)); });
  auto work = co_await std::move(pending);
  if (!work) co_return std::unexpected(std::move(work.error()));
  backend.last_timing = work->timing;
  // Reports observation bytes alone; info entries are not added, unlike in the single-environment
  // reset.
  phase_timer_finish(std::move(total), work->observation_bytes);
  std::vector<env::ConformanceWarning> warnings;
  auto checked = check_lanes(backend, *backend.observation_space, work->observations, "observation", warnings);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  env::add_conformance_warnings(work->infos, std::move(warnings));
  env::VectorReset result;
  result.infos = std::move(work->infos);
  result.observations = std::move(work->observations);
  co_return result;
}

// close_environment reports only success or failure, while this operation's result type is a list
// of episode records. Success therefore becomes an empty list, and an error is passed on
// unchanged.
asio::awaitable<OperationResult<std::vector<env::EpisodeRecord>>> vector_close_body(BackendView backend) {
  auto closing = close_environment(backend);
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return std::vector<env::EpisodeRecord>{};
}

}  // namespace

// Creates the body and returns the awaitable that wraps it, without being a coroutine itself. The
// actions are moved into the body's frame, so they stay valid after this function returns and
// until the awaitable is run.
asio::awaitable<env::BackendResult<env::VectorStep>> vector_env_step(BackendView backend,
                                                                     std::vector<spaces::ValueTree> actions) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::VectorStep>("tavrel.server.step", lanes,
                                                vector_step_body(backend, std::move(actions)));
}

asio::awaitable<env::BackendResult<env::VectorReset>> vector_env_reset(BackendView backend,
                                                                       std::vector<std::uint64_t> seeds,
                                                                       std::optional<wire::InfoMap> options) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::VectorReset>("tavrel.server.reset", lanes,
                                                 vector_reset_body(backend, std::move(seeds), std::move(options)));
}

// Needs no body of its own: render_environment already returns an awaitable of the right kind. An
// absent index becomes 0, so a caller that names no environment gets the first one.
asio::awaitable<env::BackendResult<env::RenderFrame>> vector_env_render(BackendView backend,
                                                                        std::optional<std::uint32_t> env_index) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::RenderFrame>("tavrel.server.render", lanes,
                                                 render_environment(backend, env_index.value_or(0)));
}

// The list type has to match what vector_close_body returns, although a successful close leaves it
// empty.
asio::awaitable<env::BackendResult<std::vector<env::EpisodeRecord>>> vector_env_close(BackendView backend) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<std::vector<env::EpisodeRecord>>("tavrel.server.close", lanes,
                                                                vector_close_body(backend));
}

}  // namespace tavrel::python
