// Recording stand-ins for the host's custom-input provider and encoding
// hooks: each call is appended to a shared log, so a test sees the order in
// which the adapters call them, and each answers what the test set.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/custom_input_provider.h"
#include "adapters/encoding_hooks.h"

namespace tavrel::adapters::testing {

using CallLog = std::vector<std::string>;

// Logs "provide {input_name} {transform} [{observation keys}]" and answers
// from `answers` by input_name; an input without an answer gets nothing.
class RecordingProvider final : public CustomInputProvider {
 public:
  explicit RecordingProvider(CallLog& log) : log_(&log) {}

  std::map<std::string, std::expected<std::optional<Value>, std::string>> answers;

  std::expected<std::optional<Value>, std::string> provide(std::string_view input_name, std::string_view transform,
                                                           const ObservationMap& observation) const override;

 private:
  CallLog* log_;
};

// Logs "obs_encodings {kind word}" and "action_encodings {kind word}", then
// runs the test's function when one is set (it may replace the value or
// fail) and otherwise leaves the value unchanged.
class RecordingHooks final : public EncodingHooks {
 public:
  explicit RecordingHooks(CallLog& log) : log_(&log) {}

  std::function<std::expected<void, std::string>(Value&)> on_obs;
  std::function<std::expected<void, std::string>(Value&, const spaces::SpaceSpec&)> on_action;

  std::expected<void, std::string> apply_obs_encodings(Value& model_input) const override;
  std::expected<void, std::string> apply_action_encodings(Value& action,
                                                          const spaces::SpaceSpec& action_space) const override;

 private:
  CallLog* log_;
};

}  // namespace tavrel::adapters::testing
