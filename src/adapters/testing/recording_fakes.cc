/*
 * Every call writes its log line first and only then gives the answer the test has set, so calls
 * that fail appear in the order too.
 */
#include "adapters/testing/recording_fakes.h"

namespace tavrel::adapters::testing {

std::expected<std::optional<Value>, std::string> RecordingProvider::provide(std::string_view input_name,
                                                                            std::string_view transform,
                                                                            const ObservationMap& observation) const {
  std::string keys;
  for (const auto& [key, value] : observation) keys += (keys.empty() ? "" : ", ") + key;
  log_->push_back("provide " + std::string(input_name) + " " + std::string(transform) + " [" + keys + "]");
  auto it = answers.find(std::string(input_name));
  // No answer is a success with an empty optional; a test gets a failure by storing an error in
  // `answers`.
  if (it == answers.end()) return std::optional<Value>{};
  return it->second;
}

std::expected<void, std::string> RecordingHooks::apply_obs_encodings(Value& model_input) const {
  // The kind is logged before on_obs runs, so it is that of the incoming value even if the
  // function replaces it.
  log_->push_back("obs_encodings " + std::string(value_kind_word(model_input.kind())));
  if (on_obs) return on_obs(model_input);
  return {};
}

std::expected<void, std::string> RecordingHooks::apply_action_encodings(Value& action,
                                                                        const spaces::SpaceSpec& action_space) const {
  log_->push_back("action_encodings " + std::string(value_kind_word(action.kind())));
  if (on_action) return on_action(action, action_space);
  return {};
}

}  // namespace tavrel::adapters::testing
