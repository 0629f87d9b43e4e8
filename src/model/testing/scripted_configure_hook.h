// ScriptedConfigureHook: a ConfigureHook for the engine's tests. Answers
// from a queue of outcomes given in advance (a served route, nothing for a
// spec-less route, or a failure), and a spec-less route once the queue is
// empty; records the environment id and lane count of every call.
//
// Thread-safe: the queue and the log sit behind one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/engine/served_route.h"

namespace tavrel::model::testing {

class ScriptedConfigureHook final : public ConfigureHook {
 public:
  using Outcome = std::expected<std::optional<ServedRoute>, wire::ServiceError>;

  void script(Outcome outcome);

  struct Call {
    std::string env_id;
    std::uint32_t num_envs = 0;
  };
  std::vector<Call> calls() const;

  asio::awaitable<Outcome> configure(const std::string& env_id, const wire::EnvContract& contract) override;

 private:
  mutable std::mutex mutex_;  // guards both
  std::deque<Outcome> script_;
  std::vector<Call> calls_;
};

}  // namespace tavrel::model::testing
