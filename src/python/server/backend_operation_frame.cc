/*
 * Builds the error values, guards and shared coroutines that a backend operation is put together
 * from. Render and close follow one path: start the total timer, take an own environment reference
 * under the interpreter lock, move it with the profiler into a closure, and wait for that closure
 * on the blocking pool. A failed step ends the coroutine early with a wire::EnvError. The last
 * timing and the seen warnings are reached through references in BackendView, so the caller needs
 * the backend to itself.
 */
#include "python/server/backend_operation_frame.h"

#include <limits>
#include <memory>

#include "python/core/gil.h"

namespace tavrel::python {

wire::EnvError operation_internal_error(std::string message) {
  return wire::EnvError{wire::ErrorCode::Internal, std::move(message), false, std::nullopt};
}

wire::EnvError operation_invalid_action(std::string message) {
  return wire::EnvError{wire::ErrorCode::InvalidAction, std::move(message), true, std::nullopt};
}

spaces::SpaceError operation_error_to_space_error(const wire::EnvError& error) {
  if (error.code == wire::ErrorCode::InvalidAction) return spaces::SpaceError::invalid_value(error.message);
  return spaces::SpaceError::runtime(error.message);
}

std::optional<wire::EnvError> single_env_guard(const BackendView& backend, std::string_view op) {
  // Both conditions have to hold: a vector backend that happens to have one lane is refused too.
  if (backend.num_envs == 1 && !backend.vector_api) return std::nullopt;
  return operation_internal_error(fmt::format("{} is only supported for single-env native adaptation", op));
}

OperationResult<PyRef> new_env_reference(const BackendView& backend, std::string_view op) {
  // A thread that is not Python's own cannot take the lock of an exiting
  // interpreter: it would be stopped inside PyGILState_Ensure.
  GilAcquire gil(GilAcquire::UnlessExiting{});
  if (!gil.held()) {
    return std::unexpected(operation_internal_error(fmt::format("{} failed: {}", op, kInterpreterFinalizingText)));
  }
  // The result is built before `gil` is destroyed, so the increment happens under the lock.
  return PyRef::borrow(backend.env);
}

OperationResult<void> check_conformance(const BackendView& backend, const spaces::SpaceSpec& space,
                                        const spaces::ValueTree& value, std::string_view label,
                                        std::vector<env::ConformanceWarning>& warnings) {
  return env::conformance_check(backend.policy, backend.seen_warnings, space, value, label, warnings);
}

OperationResult<void> check_lanes(const BackendView& backend, const spaces::SpaceSpec& space,
                                  const std::vector<spaces::ValueTree>& values, std::string_view label,
                                  std::vector<env::ConformanceWarning>& warnings) {
  for (const spaces::ValueTree& value : values) {
    auto checked = check_conformance(backend, space, value, label, warnings);
    if (!checked) return checked;
  }
  return {};
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // The comparison is made with max - b because that cannot wrap, while a + b can. With a = max -
  // 1 and b = 3, a is above max - 3 and the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

asio::awaitable<OperationResult<env::RenderFrame>> render_environment(BackendView backend,
                                                                      std::optional<std::size_t> lane) {
  // Started before the reference is taken, so the total includes the wait for the interpreter lock
  // and for a pool thread.
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.render.total");
  auto env_ref = new_env_reference(backend, "render");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  EnvCallTarget target{std::move(*env_ref), backend.profiler};
  auto pending = run_blocking_python<RenderWork>(
      backend.runtime, "render",
      [target = std::move(target), lane]() mutable { return run_render_blocking(std::move(target), lane); });
  auto work = co_await std::move(pending);
  if (!work) co_return std::unexpected(std::move(work.error()));
  backend.last_timing = work->timing;
  env::RenderFrame frame;
  // No frame is a success: the result stays empty and the total phase records 0 bytes.
  if (work->frame) {
    // The PNG buffer is handed on as it is, without a copy.
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(*work->frame));
    const auto* data = reinterpret_cast<const std::byte*>(owned->data());
    const std::size_t size = owned->size();
    // The shared owner keeps the vector alive as long as the frame holds it, so `data` stays valid
    // after this block.
    frame.emplace(std::shared_ptr<const void>(owned, owned.get()), data, size);
  }
  phase_timer_finish(std::move(total), frame ? frame->size() : 0);
  co_return frame;
}

asio::awaitable<OperationResult<void>> close_environment(BackendView backend) {
  PhaseTimer total = PhaseTimer::start(backend.profiler, "server.close.total");
  auto env_ref = new_env_reference(backend, "close");
  if (!env_ref) co_return std::unexpected(std::move(env_ref.error()));
  // The worker gives this reference back under the interpreter lock it takes for the call.
  EnvCallTarget target{std::move(*env_ref), backend.profiler};
  auto pending = run_blocking_python<void>(
      backend.runtime, "close", [target = std::move(target)]() mutable { return run_close_blocking(std::move(target)); });
  auto closed = co_await std::move(pending);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  phase_timer_finish(std::move(total), 0);
  // After the close's own sample, so the summary holds it.
  profiler_report(*backend.profiler);
  co_return OperationResult<void>{};
}

}  // namespace tavrel::python
