// The frame every operation of a Python environment backend runs in: the
// INFO span, the failure values, the one environment reference taken on the
// executor thread, the hand-over of the Python work to the blocking pool,
// and the conformance checks of the values that cross the backend.
//
// An operation first forms a wire::EnvError and hands it on as a
// spaces::SpaceError when it ends: InvalidAction becomes an invalid value,
// every other code a runtime error, the message unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/span_executor.h"
#include "env/server/conformance_check.h"
#include "env/vector_env.h"
#include "python/core/py_ref.h"
#include "python/server/backend_view.h"
#include "python/server/blocking_calls.h"
#include "python/server/serving_thread.h"
#include "spaces/space_error.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"
#include "wire/wire_error.h"

namespace tavrel::python {

// {failure} of "{op} task panicked: {failure}" when the runtime stopped
// before the work could run.
inline constexpr std::string_view kTaskCancelledText = "task cancelled by runtime shutdown";

template <class T>
using OperationResult = std::expected<T, wire::EnvError>;

// Code Internal, not recoverable.
wire::EnvError operation_internal_error(std::string message);
// Code InvalidAction, recoverable.
wire::EnvError operation_invalid_action(std::string message);
// InvalidAction → invalid value, anything else → runtime error; the message
// unchanged, the other fields dropped.
spaces::SpaceError operation_error_to_space_error(const wire::EnvError& error);

// "{op} is only supported for single-env native adaptation" unless the
// record is one lane without the vector API.
std::optional<wire::EnvError> single_env_guard(const BackendView& backend, std::string_view op);

// A new strong reference to the environment, taken under the interpreter
// lock (held only for the increment). Fails with "{op} failed: interpreter is
// finalizing" once the interpreter shuts down.
OperationResult<PyRef> new_env_reference(const BackendView& backend, std::string_view op);

// One value checked under the backend's policy, its warnings noted in the
// backend's set (env::conformance_check).
OperationResult<void> check_conformance(const BackendView& backend, const spaces::SpaceSpec& space,
                                        const spaces::ValueTree& value, std::string_view label,
                                        std::vector<env::ConformanceWarning>& warnings);

// Checks `values` in lane order; the first refusal ends the check.
OperationResult<void> check_lanes(const BackendView& backend, const spaces::SpaceSpec& space,
                                  const std::vector<spaces::ValueTree>& values, std::string_view label,
                                  std::vector<env::ConformanceWarning>& warnings);

// The render and close bodies, the same for both backends (the
// single-environment checks come before them): the total phase around the
// blocking body, the frame's length as its bytes; render stores its timing
// record, close reports the profiler's summary after its own sample.
// `lane` is the lane a vector backend renders (run_render_blocking).
asio::awaitable<OperationResult<env::RenderFrame>> render_environment(BackendView backend,
                                                                      std::optional<std::size_t> lane = std::nullopt);
asio::awaitable<OperationResult<void>> close_environment(BackendView backend);

// a + b, the largest value when the sum does not fit.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// Runs `body` (a closure owning everything it touches, returning a
// BodyResult) on the runtime's blocking pool and waits without blocking the
// executor. A Python failure becomes "{op} failed: {exception}", a job that
// threw or could not run "{op} task panicked: {failure}", both Internal. If
// the waiting operation is dropped, the job runs to its end regardless and
// its result is thrown away with the closure.
template <class Work, class Body>
asio::awaitable<OperationResult<Work>> run_blocking_python(base::Runtime& runtime, std::string_view op, Body body) {
  if (runtime.is_shut_down()) {
    co_return std::unexpected(operation_internal_error(fmt::format("{} task panicked: {}", op, kTaskCancelledText)));
  }
  std::optional<BodyResult<Work>> outcome;
  std::string panic;
  try {
    // Made apart from the co_await: g++ 12 destroys non-trivial temporaries
    // of a co_await expression twice.
    auto pending = runtime.run_blocking([runtime_id = &runtime, body = std::move(body)]() mutable {
      ServingThreadScope serving(runtime_id);
      return body();
    });
    outcome.emplace(co_await std::move(pending));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (!outcome) co_return std::unexpected(operation_internal_error(fmt::format("{} task panicked: {}", op, panic)));
  if (!*outcome) {
    co_return std::unexpected(operation_internal_error(fmt::format("{} failed: {}", op, outcome->error())));
  }
  if constexpr (std::is_void_v<Work>) {
    co_return OperationResult<void>{};
  } else {
    co_return std::move(**outcome);
  }
}

// Runs `body` inside the INFO span `span_name` (target
// "_tavrel::server::py_environment", field num_envs), entered at every
// resumption, and hands on its failure as a SpaceError. With INFO off for the
// target the body runs as it is, without a span.
template <class T>
asio::awaitable<env::BackendResult<T>> run_backend_operation(std::string_view span_name, std::uint64_t num_envs,
                                                             asio::awaitable<OperationResult<T>> body) {
  auto span = TAVREL_SPAN(base::log::Level::Info, kPyEnvironmentLogTarget, span_name,
                          TAVREL_FIELD("num_envs", num_envs));
  OperationResult<T> result;
  if (span) {
    auto in_span = base::span_executor(co_await asio::this_coro::executor, span);
    auto spawned = asio::co_spawn(std::move(in_span), std::move(body), asio::use_awaitable);
    result = co_await std::move(spawned);
  } else {
    result = co_await std::move(body);
  }
  if (!result) co_return std::unexpected(operation_error_to_space_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    co_return env::BackendResult<void>{};
  } else {
    co_return std::move(*result);
  }
}

}  // namespace tavrel::python
