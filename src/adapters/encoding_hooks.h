// EncodingHooks: the caller's own steps around plan application on a served
// route: one over the assembled model input before frame stacking, one over
// the model's action before the action plan.
//
// Each operation may replace the value in place or fail with a text, which
// the adapters pass on unchanged. Hooks are called on the thread that
// applies the plan, under the route's lock; an implementation that calls
// into Python takes the interpreter lock itself.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_value.h"
#include "spaces/space_spec.h"

namespace tavrel::adapters {

class EncodingHooks {
 public:
  virtual ~EncodingHooks() = default;

  // Runs over the model input the observation plans assembled, before any
  // frame-stacked input is taken out of it.
  virtual std::expected<void, std::string> apply_obs_encodings(Value& model_input) const = 0;

  // Runs over the model's action before the action plan, with the action
  // space the action will be encoded for.
  virtual std::expected<void, std::string> apply_action_encodings(
      Value& action, const spaces::SpaceSpec& action_space) const = 0;
};

// Leaves every value unchanged and never fails. Stateless.
class UnchangedEncodingHooks final : public EncodingHooks {
 public:
  std::expected<void, std::string> apply_obs_encodings(Value& model_input) const override;
  std::expected<void, std::string> apply_action_encodings(
      Value& action, const spaces::SpaceSpec& action_space) const override;
};

}  // namespace tavrel::adapters
