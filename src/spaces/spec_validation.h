// Validation of space specifications: the first problem found, as a
// ValidationError with a path below the one given.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"

namespace tavrel::spaces {

// The deepest a spec may nest: a Dict or Tuple is one level above its
// deepest member, every other kind (and an empty Dict or Tuple) one level.
// The same 100 as the wire's message nesting budget; every recursive walk
// over a validated spec (copies, checks, conversions) relies on it.
inline constexpr std::size_t kMaxSpecDepth = 100;

// Whether `spec` is more than `levels` levels deep. Looks no further down
// than that, so it is safe on a spec of any depth.
bool spec_nests_deeper_than(const SpaceSpec& spec, std::size_t levels);

// "[{kind}] spaces nest deeper than the limit of 100 levels", the failure
// of a spec past kMaxSpecDepth ("Dict" or "Tuple", the outermost kind).
std::string spec_depth_limit_message(std::string_view kind);

// validate_spec_at from the root path "$".
std::expected<void, ValidationError> validate_spec(const SpaceSpec& spec);

// Success, or the first failing check: a spec deeper than kMaxSpecDepth
// gives spec_depth_limit_message at `path` before anything else is looked
// at; a missing kind gives "spec must be set"; otherwise the kind's checks run in a fixed order and the first
// failure is returned with `path` (or, inside a Dict or Tuple, the member's
// path). Members are checked one at a time, in order. Never changes the spec.
std::expected<void, ValidationError> validate_spec_at(const SpaceSpec& spec,
                                                      std::string_view path);

}  // namespace tavrel::spaces
