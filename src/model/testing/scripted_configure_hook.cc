#include "model/testing/scripted_configure_hook.h"

namespace tavrel::model::testing {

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
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{env_id, contract.num_envs});
    if (!script_.empty()) {
      outcome = std::move(script_.front());
      script_.pop_front();
    }
  }
  co_return outcome;
}

}  // namespace tavrel::model::testing
