// Workflow editions: their order, and the choice of a common edition between
// two parties (a client and its environment) and across three tiers (an
// environment, a model and the runtime that re-frames the traffic between
// them).
//
// An edition is "base-remainder": the base is everything before the first
// "-", the remainder everything after it; without a hyphen it is all base.
// The order is textual, not numeric: bases compare byte for byte (a proper
// prefix is smaller); with equal bases an edition with a remainder is the
// greater; two remainders compare byte for byte, so "...-rc.8" ranks above
// "...-rc.10". Entries are trimmed of Unicode White_Space before any
// comparison.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire_error.h"

namespace tavrel::wire {

// Where `a` stands against `b` in the edition order (texts as given).
std::strong_ordering compare_editions(std::string_view a, std::string_view b);

// ---- Two parties ----------------------------------------------------------------

// The highest supported edition that equals (both trimmed) an entry of
// `offered`, or nullopt.
std::optional<std::string> negotiate_edition(std::span<const std::string> offered);

// `chosen` when set; otherwise HandshakeFailed with "no mutual workflow
// edition with the env: env offered [{offered}], this runtime supports
// [{supported}]", both lists joined with ", " as received, unquoted.
std::expected<std::string, ProtocolError> no_mutual_edition_error(
    const std::optional<std::string>& chosen, std::span<const std::string> offered);

// ---- Three tiers ----------------------------------------------------------------

// The greatest trimmed, non-empty entry of lists[0] that is present
// (trimmed, byte-equal) in every other list, or nullopt (also for no lists,
// or when any other list is empty).
std::optional<std::string> best_common_edition(std::span<const std::vector<std::string>> lists);

struct MutualEditions {
  // What all three support: the edition the session runs at.
  std::string three_way;
  // What environment and model alone would have chosen; never below three_way.
  std::string env_model;
  friend bool operator==(const MutualEditions&, const MutualEditions&) = default;
};

// three_way = best_common_edition(env, model, runtime), env_model =
// best_common_edition(env, model); nullopt when there is no three-way one.
std::optional<MutualEditions> mutual_editions(const std::vector<std::string>& env,
                                              const std::vector<std::string>& model,
                                              const std::vector<std::string>& runtime);

// The runtime's choice after both handshakes, with this build's supported
// editions as the runtime list. Fails with the Protocol case holding
// HandshakeFailed "no mutual workflow edition across env, model, and
// runtime: env={}, model={}, runtime={}; the runtime re-frames env<->model
// traffic, so a session can only run at an edition all three support", the
// lists in debug form (["a", "b"], [] when empty). When the runtime is what
// holds the session below the env-model edition it emits a WARN event
// (target tavrel_grpc::floor) naming both.
std::expected<MutualEditions, WireError> negotiate_workflow_floor(const std::vector<std::string>& env,
                                                                  const std::vector<std::string>& model);

}  // namespace tavrel::wire
