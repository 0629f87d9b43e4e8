// The operations of the single-environment backend.
#include "python/server/backend_operations.h"

#include "python/server/backend_operation_frame.h"
#include "python/values/value_nbytes.h"

namespace tavrel::python {
namespace {

// Missing infos count as zero. This is a number of entries, which the step and reset totals add to
// a byte count.
std::uint64_t single_info_entries(const std::optional<wire::InfoMap>& infos) { return infos ? infos->size() : 0; }

// Checks the action, runs the Python step on a blocking worker, then checks what came back. The
// parameters are taken by value because the coroutine outlives the call that creates it:
// references to the caller's locals would dangle after the first suspension.
asio::awaitable<OperationResult<env::SingleStep>> single_step_body(BackendView backend,
                                                                   std::optional<spaces::ValueTree> action) {
  if (auto refused = single_env_guard(backend, "step")) co_return std::unexpected(std::move(*refused));
  std::vector<env::ConformanceWarning> warnings;
  // An absent action skips the check, counts as 0 bytes and is passed on as nullopt.
  if (action) {
    auto checked = check_conformance(backend, *backend.action_space, *action, "action", warnings);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // Started after the action check, so the total leaves out the time that check takes.
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.step.total");
  auto env_ref = new_env_reference(backend, "step");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  StepCall call{EnvCallTarget{std::move(*env_ref), backend.profiler},
                std::nullopt,
                backend.action_space,
                backend.observation_space,
                action ? value_nbytes(*action) : 0,
                backend.native_values};
  // Moved in only now because value_nbytes has to read the action first. Braced initializers run
  // left to right, so a move in an earlier slot would leave the size to be taken from a moved-from
  // value.
  call.action = std::move(action);
  // The lambda owns the whole call, so the worker needs nothing from this frame. It is mutable
  // because it moves that call onward, which also means it can serve only one run.
  auto pending = run_blocking_python<StepWork>(
      backend.runtime, "step", [call = std::move(call)]() mutable { return run_step_blocking(std::move(call)); });
  auto work = co_await std::move(pending);
  if (!work) co_return std::unexpected(std::move(work.error()));
  // Stored before the observation check, so the timing is kept even when the observation is then
  // refused.
  backend.last_timing = work->timing;
  // Has to come before the observation and infos are moved into the result. A 16-byte observation
  // with 3 info entries reports 19; warnings added below are not counted.
  phase_timer_finish(std::move(total),
                     saturating_sum(value_nbytes(work->observation), single_info_entries(work->infos)));
  // Appends to the list the action check used, so one reply can carry warnings about both.
  auto checked = check_conformance(backend, *backend.observation_space, work->observation, "observation", warnings);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Has to run before the infos move into the result, or the warnings would be lost.
  env::add_conformance_warnings(work->infos, std::move(warnings));
  env::SingleStep result;
  result.info = std::move(work->infos);
  result.observation = std::move(work->observation);
  result.reward = work->reward;
  result.terminated = work->terminated;
  result.truncated = work->truncated;
  co_return result;
}

// Follows the step's path without a check beforehand: seed and options go to the worker as given,
// and only the observation is checked. The warnings list is therefore created after the worker
// returns.
asio::awaitable<OperationResult<env::SingleReset>> single_reset_body(BackendView backend,
                                                                     std::optional<std::uint64_t> seed,
                                                                     std::optional<wire::InfoMap> options) {
  if (auto refused = single_env_guard(backend, "reset")) co_return std::unexpected(std::move(*refused));
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.reset.total");
  auto env_ref = new_env_reference(backend, "reset");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  ResetCall call{EnvCallTarget{std::move(*env_ref), backend.profiler}, seed, std::move(options),
                 backend.observation_space, backend.native_values};
  auto pending = run_blocking_python<ResetWork>(
      backend.runtime, "reset", [call = std::move(call)]() mutable { return run_reset_blocking(std::move(call)); });
  auto work = co_await std::move(pending);
  if (!work) co_return std::unexpected(std::move(work.error()));
  // Kept as for a step: the service folds it into the reset's reply.
  backend.last_timing = work->timing;
  phase_timer_finish(std::move(total),
                     saturating_sum(value_nbytes(work->observation), single_info_entries(work->infos)));
  std::vector<env::ConformanceWarning> warnings;
  auto checked = check_conformance(backend, *backend.observation_space, work->observation, "observation", warnings);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  env::add_conformance_warnings(work->infos, std::move(warnings));
  env::SingleReset result;
  result.info = std::move(work->infos);
  result.observation = std::move(work->observation);
  co_return result;
}

asio::awaitable<OperationResult<env::RenderFrame>> single_render_body(BackendView backend,
                                                                      std::optional<std::uint32_t> env_index) {
  if (auto refused = single_env_guard(backend, "render")) co_return std::unexpected(std::move(*refused));
  // An absent index and index 0 are both accepted; index 1 is refused as an invalid action before
  // any rendering starts.
  if (env_index && *env_index != 0) {
    co_return std::unexpected(
        operation_invalid_action(fmt::format("single-env render only supports env_index 0, got {}", *env_index)));
  }
  auto rendered = render_environment(backend);
  co_return co_await std::move(rendered);
}

// Closing yields no value, so the result of close_environment is passed through as it is, error or
// success.
asio::awaitable<OperationResult<void>> single_close_body(BackendView backend) {
  if (auto refused = single_env_guard(backend, "close")) co_return std::unexpected(std::move(*refused));
  auto closed = close_environment(backend);
  co_return co_await std::move(closed);
}

}  // namespace

// A plain function that returns an awaitable. The body is created here but, as Asio's awaitables
// start suspended, runs nothing until awaited. By then this function has returned, so the body
// holds its own copy of backend and the moved action.
asio::awaitable<env::BackendResult<env::SingleStep>> single_env_step(BackendView backend,
                                                                     std::optional<spaces::ValueTree> action) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::SingleStep>("tavrel.server.step", lanes,
                                                single_step_body(backend, std::move(action)));
}

asio::awaitable<env::BackendResult<env::SingleReset>> single_env_reset(BackendView backend,
                                                                       std::optional<std::uint64_t> seed,
                                                                       std::optional<wire::InfoMap> options) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::SingleReset>("tavrel.server.reset", lanes,
                                                 single_reset_body(backend, seed, std::move(options)));
}

// The index goes on unchecked; single_render_body decides whether it is acceptable, so a refusal
// comes out through the same wrapper as other errors.
asio::awaitable<env::BackendResult<env::RenderFrame>> single_env_render(BackendView backend,
                                                                        std::optional<std::uint32_t> env_index) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<env::RenderFrame>("tavrel.server.render", lanes,
                                                 single_render_body(backend, env_index));
}

asio::awaitable<env::BackendResult<void>> single_env_close(BackendView backend) {
  const std::uint64_t lanes = backend.num_envs;
  return run_backend_operation<void>("tavrel.server.close", lanes, single_close_body(backend));
}

}  // namespace tavrel::python
