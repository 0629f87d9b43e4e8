// Conformance of actions and observations to the contract's spaces under the
// validation policy, and the warnings a tolerated violation produces.
//
// An adapter starts each request with an empty list of warnings, checks each
// value in lane order (in a step every action before every observation),
// stops at the first error and answers with it, and otherwise puts the new
// warnings into the infos of its reply before it encodes them. Warnings are
// not logged: the reply's infos are the only place they appear.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/server/internal/served_env.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The infos key under which a reply carries its new warnings.
inline constexpr std::string_view kConformanceWarningKey = "tavrel.conformance.warning";

// Labels of the checked values.
inline constexpr std::string_view kActionLabel = "action";
inline constexpr std::string_view kObservationLabel = "observation";

// One tolerated violation.
struct ConformanceWarning {
  std::string kind;    // the label of the checked value: "action" or "observation"
  std::string path;    // the violation's path: "$", "$.key", "$[1]", ...
  std::string detail;  // the violation shown as "{path}: {message}"
  friend bool operator==(const ConformanceWarning&, const ConformanceWarning&) = default;
};

// Checks one lane's `value` against the backend's action space when `label`
// is exactly "action", otherwise against its observation space, under
// served.policy (spaces::check_value_with_policy).
//   Pass: success, nothing recorded.
//   Report: success; the pair (label, path) enters served.warned, and when it
//     was not there yet one ConformanceWarning is appended to `warnings`.
//   Reject: an EnvError with the violation shown as text and no debug info:
//     InvalidAction, recoverable, for "action"; Internal, not recoverable,
//     for any other label. Nothing is recorded.
std::expected<void, wire::EnvError> conformance_check(ServedEnv& served, const spaces::ValueTree& value,
                                                      std::string_view label,
                                                      std::vector<ConformanceWarning>& warnings);

// Puts `warnings` into `infos` under "tavrel.conformance.warning": a list
// with one map {"kind", "path", "detail"} of texts per warning, in order,
// replacing an entry of that key the backend may have set. An absent infos
// map becomes an empty one first. With no warnings `infos` is left exactly
// as it is (absent stays absent). Never fails.
void add_conformance_warnings(std::optional<wire::InfoMap>& infos,
                              std::vector<ConformanceWarning> warnings);

}  // namespace tavrel::env
