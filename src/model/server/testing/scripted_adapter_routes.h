// ScriptedAdapterRoutes: the AdapterRoutes of the dispatch tests. Forwards
// every call to the engine's own handle when given one (and succeeds
// without it otherwise), after recording it; a call for a chosen env id
// can be made to fail once, or to wait at a gate until the test opens it.
//
// Thread-safe: the log, the failures and the gates sit behind one mutex,
// and a gated call waits without holding it or a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/cancel_signal.h"
#include "model/engine/model_handler.h"

namespace tavrel::model::testing {

// A point where one coroutine waits until the test opens it.
class AsyncGate {
 public:
  // Blocks the calling (test) thread until the gated call has arrived;
  // false after `timeout` without it.
  bool wait_until_reached(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void open() const { opened_.trigger(); }

  // Called by the gated coroutine.
  asio::awaitable<void> pass() const;

 private:
  base::CancelSignal reached_;
  base::CancelSignal opened_;
};

enum class RouteOp : std::uint8_t { Resolve, Release };

struct RouteCall {
  RouteOp op = RouteOp::Resolve;
  std::string env_id;
  std::uint32_t execution_horizon = 0;  // resolve only
  friend bool operator==(const RouteCall&, const RouteCall&) = default;
};

class ScriptedAdapterRoutes final : public AdapterRoutes {
 public:
  explicit ScriptedAdapterRoutes(std::shared_ptr<AdapterRoutes> inner = nullptr) : inner_(std::move(inner)) {}

  // The next `op` call for `env_id` fails with `error`, without reaching
  // the engine.
  void fail_next(RouteOp op, std::string env_id, wire::ServiceError error);
  // The next `op` call for `env_id` waits at the returned gate, after being
  // recorded and before doing anything else.
  std::shared_ptr<AsyncGate> gate_next(RouteOp op, std::string env_id);

  std::vector<RouteCall> calls() const;

  asio::awaitable<std::expected<void, wire::ServiceError>> resolve_adapter(const std::string& env_id,
                                                                           const wire::EnvContract& contract,
                                                                           std::uint32_t execution_horizon) override;
  asio::awaitable<std::expected<void, wire::ServiceError>> release_adapter(std::string env_id) override;
  void hold_routes_within(std::shared_ptr<RouteByteBudget> budget) override {
    if (inner_) inner_->hold_routes_within(std::move(budget));
  }

 private:
  struct Planned {
    std::shared_ptr<AsyncGate> gate;
    std::optional<wire::ServiceError> failure;
  };
  // Records the call and takes what was planned for it.
  Planned enter(RouteCall call);

  const std::shared_ptr<AdapterRoutes> inner_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<RouteCall> calls_;
  std::map<std::pair<RouteOp, std::string>, wire::ServiceError> failures_;
  std::map<std::pair<RouteOp, std::string>, std::shared_ptr<AsyncGate>> gates_;
};

}  // namespace tavrel::model::testing
