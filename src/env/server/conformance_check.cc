// Conformance checks and warnings shared by every backend host.
#include "env/server/conformance_check.h"

#include <utility>

#include "spaces/validation_error.h"

namespace tavrel::env {

std::expected<void, wire::EnvError> conformance_check(spaces::ValidationPolicy policy, std::set<WarnedKey>& warned,
                                                      const spaces::SpaceSpec& space,
                                                      const spaces::ValueTree& value, std::string_view label,
                                                      std::vector<ConformanceWarning>& warnings) {
  spaces::PolicyOutcome outcome = spaces::check_value_with_policy(policy, space, value);
  switch (outcome.kind) {
    case spaces::PolicyOutcomeKind::Pass:
      return {};
    case spaces::PolicyOutcomeKind::Report: {
      // The set decides whether this pair is new: a second violation at "$.key" under the same
      // label leaves `inserted` false and adds no warning, while the same path under the other
      // label does.
      auto [it, inserted] = warned.emplace(std::string(label), outcome.error.path);
      if (inserted) {
        warnings.push_back(ConformanceWarning{std::string(label), outcome.error.path,
                                              spaces::fmt_validation_error(outcome.error)});
      }
      return {};
    }
    case spaces::PolicyOutcomeKind::Reject:
      // Leaves the switch for the error below, the one path on which the function fails.
      break;
  }
  // One flag sets both the code and whether the error is recoverable, so the two cannot disagree.
  const bool is_action = label == kActionLabel;
  return std::unexpected(wire::EnvError{is_action ? wire::ErrorCode::InvalidAction : wire::ErrorCode::Internal,
                                        spaces::fmt_validation_error(outcome.error), is_action, std::nullopt});
}

void add_conformance_warnings(std::optional<wire::InfoMap>& infos, std::vector<ConformanceWarning> warnings) {
  if (warnings.empty()) return;
  if (!infos) infos.emplace();
  wire::InfoList entries;
  entries.reserve(warnings.size());
  // The list was taken by value, so its texts can be moved into the entries.
  for (ConformanceWarning& warning : warnings) {
    wire::InfoMap entry;
    entry.emplace("kind", std::move(warning.kind));
    entry.emplace("path", std::move(warning.path));
    entry.emplace("detail", std::move(warning.detail));
    entries.emplace_back(std::move(entry));
  }
  (*infos)[std::string(kConformanceWarningKey)] = wire::InfoValue(std::move(entries));
}

}  // namespace tavrel::env
