// Conformance of one action or observation to its space under a validation
// policy, and the warnings a tolerated violation produces.
//
// Every host of an environment backend checks the values it hands on with
// these, each keeping its own set of pairs already warned about: the
// service's adapters (internal/conformance.h) and the Python environment
// backend. A caller starts each operation with an empty list of warnings,
// checks each value in lane order, stops at the first error and answers
// with it, and otherwise puts the new warnings into the infos of its reply.
// Warnings are not logged: the reply's infos are the only place they appear.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spaces/space_spec.h"
#include "spaces/validation_policy.h"
#include "spaces/value_tree.h"
#include "wire/info_map.h"
#include "wire/wire_error.h"

namespace tavrel::env {

// The infos key under which a reply carries its new warnings.
inline constexpr std::string_view kConformanceWarningKey = "tavrel.conformance.warning";

// Labels of the checked values.
inline constexpr std::string_view kActionLabel = "action";
inline constexpr std::string_view kObservationLabel = "observation";

// One (label, path) pair of a conformance warning already reported.
using WarnedKey = std::pair<std::string, std::string>;

// One tolerated violation.
struct ConformanceWarning {
  std::string kind;    // the label of the checked value: "action" or "observation"
  std::string path;    // the violation's path: "$", "$.key", "$[1]", ...
  std::string detail;  // the violation shown as "{path}: {message}"
  friend bool operator==(const ConformanceWarning&, const ConformanceWarning&) = default;
};

// Checks `value` against `space` under `policy` (spaces::check_value_with_policy).
//   Pass: success, nothing recorded.
//   Report: success; the pair (label, path) enters `warned`, and when it was
//     not there yet one ConformanceWarning is appended to `warnings`. A pair
//     is reported once for as long as `warned` lives, whatever the message
//     of later violations at the same path.
//   Reject: an EnvError with the violation shown as text and no debug info:
//     InvalidAction, recoverable, when `label` is exactly "action";
//     Internal, not recoverable, for any other label. Nothing is recorded.
std::expected<void, wire::EnvError> conformance_check(spaces::ValidationPolicy policy, std::set<WarnedKey>& warned,
                                                      const spaces::SpaceSpec& space,
                                                      const spaces::ValueTree& value, std::string_view label,
                                                      std::vector<ConformanceWarning>& warnings);

// Puts `warnings` into `infos` under "tavrel.conformance.warning": a list
// with one map {"kind", "path", "detail"} of texts per warning, in order,
// replacing an entry of that key the backend may have set. An absent infos
// map becomes an empty one first. With no warnings `infos` is left exactly
// as it is (absent stays absent). Never fails.
void add_conformance_warnings(std::optional<wire::InfoMap>& infos, std::vector<ConformanceWarning> warnings);

}  // namespace tavrel::env
