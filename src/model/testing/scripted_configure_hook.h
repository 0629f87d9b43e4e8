// ScriptedConfigureHook: a ConfigureHook for the engine's tests. Answers
// from a queue of outcomes given in advance (a served route, nothing for a
// spec-less route, or a failure), and a spec-less route once the queue is
// empty; records the environment id and lane count of every call.
// Configures can be held: they then run as blocking jobs, as a Python
// configure_fn does, and wait there until the test opens the hold.
//
// Thread-safe: the queue, the log and the hold sit behind one mutex; a held
// configure waits without holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "model/engine/served_route.h"

namespace tavrel::model::testing {

// Where held configures wait, each on a blocking thread of its own. A
// configure waits at most kMaxHold, so a test that fails before it opens
// the hold still ends.
class ConfigureHold {
 public:
  static constexpr std::chrono::seconds kMaxHold{20};

  // Blocks the test thread until `count` configures wait at once; false
  // after `timeout` without that.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets every waiting configure, and every later one, through.
  void open();
  // The most configures that waited at once so far.
  std::size_t most_held() const;

  // Called by a held configure, on its blocking thread.
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  bool open_ = false;
};

class ScriptedConfigureHook final : public ConfigureHook {
 public:
  using Outcome = std::expected<std::optional<ServedRoute>, wire::ServiceError>;

  void script(Outcome outcome);

  struct Call {
    std::string env_id;
    std::uint32_t num_envs = 0;
  };
  std::vector<Call> calls() const;

  // From now on the configures of `env_ids` (of every env id when empty)
  // run as blocking jobs on `runtime` and wait at the returned hold.
  std::shared_ptr<ConfigureHold> hold_configures(base::Runtime& runtime, std::vector<std::string> env_ids = {});

  asio::awaitable<Outcome> configure(const std::string& env_id, const wire::EnvContract& contract) override;

 private:
  mutable std::mutex mutex_;  // guards both
  std::deque<Outcome> script_;
  std::vector<Call> calls_;
  base::Runtime* hold_runtime_ = nullptr;
  std::vector<std::string> held_ids_;
  std::shared_ptr<ConfigureHold> hold_;
};

}  // namespace tavrel::model::testing
