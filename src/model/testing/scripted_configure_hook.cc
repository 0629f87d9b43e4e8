/*
 * A configure logs itself, takes the next scripted outcome and picks up the current hold in one
 * locked step, then waits at the hold on a blocking thread before it returns that outcome. The
 * hook and each hold have separate mutexes, so scripting and reading calls still work while
 * configures wait.
 */
#include "model/testing/scripted_configure_hook.h"

#include <algorithm>

namespace tavrel::model::testing {

// This tests how many are waiting now, not how many ever arrived: configures that have already
// left no longer count.
bool ConfigureHold::wait_until_held(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void ConfigureHold::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

std::size_t ConfigureHold::most_held() const {
  std::lock_guard lock(mutex_);
  return most_held_;
}

// Both the test and the held configures wait on changed_, hence notify_all. The result of wait_for
// is ignored, so a timeout lets the configure through just as open does. Since open_ is never
// reset, later arrivals pass without waiting but still count towards most_held_.
void ConfigureHold::pass() {
  std::unique_lock lock(mutex_);
  ++held_;
  most_held_ = std::max(most_held_, held_);
  changed_.notify_all();
  changed_.wait_for(lock, kMaxHold, [&] { return open_; });
  --held_;
}

// The runtime is kept as a raw pointer and must outlive the configures that use it. A second call
// replaces the hold for later configures; those already waiting stay at the earlier one.
std::shared_ptr<ConfigureHold> ScriptedConfigureHook::hold_configures(base::Runtime& runtime,
                                                                      std::vector<std::string> env_ids) {
  std::lock_guard lock(mutex_);
  hold_runtime_ = &runtime;
  held_ids_ = std::move(env_ids);
  hold_ = std::make_shared<ConfigureHold>();
  return hold_;
}

void ScriptedConfigureHook::script(Outcome outcome) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(outcome));
}

std::vector<ScriptedConfigureHook::Call> ScriptedConfigureHook::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

asio::awaitable<ScriptedConfigureHook::Outcome> ScriptedConfigureHook::configure(const std::string& env_id,
                                                                                 const wire::EnvContract& contract) {
  Outcome outcome{std::nullopt};
  std::shared_ptr<ConfigureHold> hold;
  base::Runtime* runtime = nullptr;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{env_id, contract.num_envs});
    if (!script_.empty()) {
      // Outcomes are handed out in order of arrival, before any waiting, so the order in which
      // held configures resume does not change who gets which.
      outcome = std::move(script_.front());
      script_.pop_front();
    }
    if (hold_ && (held_ids_.empty() || std::ranges::find(held_ids_, env_id) != held_ids_.end())) {
      hold = hold_;
      runtime = hold_runtime_;
    }
  }
  if (hold) {
    auto holding = runtime->run_blocking([hold] { hold->pass(); });
    co_await std::move(holding);
  }
  co_return outcome;
}

}  // namespace tavrel::model::testing
