// ServedRoute: how one environment is served once its adapter is resolved,
// and ConfigureHook, through which the model layer produces it.
//
// A served route is built by the configure hook from the model's answer and
// is shared read-only (std::shared_ptr<const ServedRoute>) once the engine
// stores it; the engine only sets execution_horizon before storing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "adapters/adapter_plan.h"
#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"
#include "spaces/space_spec.h"
#include "wire/contract_conversion.h"
#include "wire/service_error.h"

namespace tavrel::model {

struct ServedRoute {
  adapters::AdapterPlan plan;
  spaces::SpaceSpec observation_space;
  spaces::SpaceSpec action_space;
  // The model layer's custom-input transforms and custom encodings, applied
  // by the adapters; never null.
  std::shared_ptr<const adapters::CustomInputProvider> input_hook;
  std::shared_ptr<const adapters::EncodingHooks> action_hook;
  // Steps executed per model decision, at least 1 once stored.
  std::uint32_t execution_horizon = 1;
};

class ConfigureHook {
 public:
  virtual ~ConfigureHook() = default;

  // The route for `env_id`: a served route; nullopt for a route served
  // without adapters (spec-less); or the failure, which the engine returns
  // unchanged. `env_id` and `contract` are borrowed until the coroutine
  // completes. May be called from several coroutines at once.
  virtual asio::awaitable<std::expected<std::optional<ServedRoute>, wire::ServiceError>> configure(
      const std::string& env_id, const wire::EnvContract& contract) = 0;
};

}  // namespace tavrel::model
