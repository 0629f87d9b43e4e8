/*
 * Each resolve or release first goes through enter, which under the mutex logs the call and takes
 * out the gate and failure planned for its operation and env id. With the lock released, the
 * coroutine waits at the gate if there is one, then returns the failure or forwards to the inner
 * routes. Plans are matched when a call arrives, so a test must set them before the call they are
 * meant for.
 */
#include "model/server/testing/scripted_adapter_routes.h"

#include <thread>
#include <utility>

namespace tavrel::model::testing {

// The signal is checked before the deadline, so a gate already reached gives true even with a zero
// timeout.
bool AsyncGate::wait_until_reached(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reached_.is_triggered()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

asio::awaitable<void> AsyncGate::pass() const {
  reached_.trigger();
  co_await opened_.wait();
}

// A second plan for the same operation and env id replaces the first instead of queueing behind
// it.
void ScriptedAdapterRoutes::fail_next(RouteOp op, std::string env_id, wire::ServiceError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({op, std::move(env_id)}, std::move(error));
}

std::shared_ptr<AsyncGate> ScriptedAdapterRoutes::gate_next(RouteOp op, std::string env_id) {
  auto gate = std::make_shared<AsyncGate>();
  std::lock_guard lock(mutex_);
  gates_.insert_or_assign({op, std::move(env_id)}, gate);
  return gate;
}

std::vector<RouteCall> ScriptedAdapterRoutes::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// One call takes both plans, so a call with a gate and a failure waits first and fails once let
// through. Erasing them leaves the following call unaffected.
ScriptedAdapterRoutes::Planned ScriptedAdapterRoutes::enter(RouteCall call) {
  std::lock_guard lock(mutex_);
  Planned planned;
  const std::pair<RouteOp, std::string> key{call.op, call.env_id};
  if (auto gate = gates_.find(key); gate != gates_.end()) {
    planned.gate = std::move(gate->second);
    gates_.erase(gate);
  }
  if (auto failure = failures_.find(key); failure != failures_.end()) {
    planned.failure = std::move(failure->second);
    failures_.erase(failure);
  }
  calls_.push_back(std::move(call));
  return planned;
}

// env_id and contract are references still read after the gate, so the caller must keep both alive
// until the coroutine finishes.
asio::awaitable<std::expected<void, wire::ServiceError>> ScriptedAdapterRoutes::resolve_adapter(
    const std::string& env_id, const wire::EnvContract& contract, std::uint32_t execution_horizon) {
  Planned planned = enter(RouteCall{RouteOp::Resolve, env_id, execution_horizon});
  if (planned.gate) co_await planned.gate->pass();
  if (planned.failure) co_return std::unexpected(std::move(*planned.failure));
  if (!inner_) co_return std::expected<void, wire::ServiceError>{};
  // The local copy keeps the inner routes alive across the await, which uses no member of this
  // object.
  auto inner = inner_;
  auto pending = inner->resolve_adapter(env_id, contract, execution_horizon);
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<void, wire::ServiceError>> ScriptedAdapterRoutes::release_adapter(std::string env_id) {
  Planned planned = enter(RouteCall{RouteOp::Release, env_id, 0});
  if (planned.gate) co_await planned.gate->pass();
  if (planned.failure) co_return std::unexpected(std::move(*planned.failure));
  if (!inner_) co_return std::expected<void, wire::ServiceError>{};
  auto inner = inner_;
  auto pending = inner->release_adapter(std::move(env_id));
  co_return co_await std::move(pending);
}

}  // namespace tavrel::model::testing
