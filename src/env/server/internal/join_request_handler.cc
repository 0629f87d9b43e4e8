// Dispatch of one Join request on its kind, and the reply assembly.
#include "env/server/internal/join_request_handler.h"

#include <chrono>
#include <utility>
#include <variant>

#include "env/server/internal/join_reply.h"
#include "env/server/internal/render_close_configure.h"
#include "env/server/internal/reset_handling.h"
#include "env/server/internal/step_handling.h"

namespace tavrel::env {

namespace {

using Kind = wire::env_pb::JoinResponse::Kind;

// Each kind's work is built into a named operation before it is awaited:
// its by-value parameters must not be temporaries of the awaiting
// expression (a g++ 12 coroutine fault destroys those twice).
asio::awaitable<HandledKind> dispatch(EnvVariant variant, wire::env_pb::JoinRequest::Kind kind,
                                      ServedEnvHandle env, TrackerHandle tracker,
                                      std::chrono::steady_clock::time_point start, const base::Clock& clock) {
  // The kind is this coroutine's own copy, so its content can be moved out. Each branch returns,
  // so a moved-from kind is never looked at again.
  if (auto* reset = std::get_if<wire::env_pb::ResetRequest>(&kind)) {
    auto operation = handle_reset(variant, std::move(*reset), std::move(env), std::move(tracker), start, clock);
    co_return co_await std::move(operation);
  }
  if (auto* step = std::get_if<wire::env_pb::StepRequest>(&kind)) {
    auto operation = handle_step(variant, std::move(*step), std::move(env), std::move(tracker), start, clock);
    co_return co_await std::move(operation);
  }
  // Render is given no tracker, so this path hands it no access to the episode account.
  if (auto* render = std::get_if<wire::env_pb::RenderRequest>(&kind)) {
    auto operation = handle_render(std::move(*render), std::move(env), start, clock);
    co_return co_await std::move(operation);
  }
  // Nothing from the close request itself is passed on, and neither is the environment: closing
  // works on the tracker alone.
  if (std::holds_alternative<wire::env_pb::CloseEnvsRequest>(kind)) {
    auto operation = handle_close(std::move(tracker));
    co_return co_await std::move(operation);
  }
  // An ordinary call with nothing to await.
  if (auto* configure = std::get_if<wire::env_pb::ConfigureEnvRequest>(&kind)) {
    co_return handle_configure(*configure);
  }
  // Reached when the kind holds std::monostate. The empty braces leave the timing record at zero,
  // so the reply carries no phase timings.
  co_return HandledKind{Kind(std::in_place_type<wire::env_pb::EnvError>, env_error_to_wire(unrecognized_request_error())),
                        {}};
}

}  // namespace

wire::EnvError unrecognized_request_error() {
  // The test constant kUnrecognized repeats this message word for word, so the two must change
  // together.
  return wire::EnvError{
      .code = wire::ErrorCode::Unsupported,
      .message = "empty or unrecognized Join request (a newer-edition arm this build does not implement?)",
      .is_recoverable = true,
      .debug_info = std::nullopt};
}

asio::awaitable<wire::env_pb::JoinResponse> handle_join_request(EnvVariant variant, wire::env_pb::JoinRequest request,
                                                                ServedEnvHandle env, TrackerHandle tracker,
                                                                const base::Clock& clock) {
  // An asio coroutine runs its body only once it is awaited, so the duration counts from there.
  const std::chrono::steady_clock::time_point start = clock.monotonic_now();
  // Only the kind is moved out of the request; the id stays behind for the reply.
  auto operation = dispatch(variant, std::move(request.kind), std::move(env), std::move(tracker), start, clock);
  HandledKind handled = co_await std::move(operation);
  // Has to be given the same clock that produced the start, or the difference between the two
  // readings would mean nothing.
  co_return assemble_join_reply(start, handled.timing, std::move(request.request_id), std::move(handled.kind), clock);
}

}  // namespace tavrel::env
