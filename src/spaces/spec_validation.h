// Validation of space specifications: the first problem found, as a
// ValidationError with a path below the one given.
#pragma once

#include <expected>
#include <string_view>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"

namespace tavrel::spaces {

// validate_spec_at from the root path "$".
std::expected<void, ValidationError> validate_spec(const SpaceSpec& spec);

// Success, or the first failing check: a missing kind gives "spec must be
// set"; otherwise the kind's checks run in a fixed order and the first
// failure is returned with `path` (or, inside a Dict or Tuple, the member's
// path). Members are checked one at a time, in order. Never changes the spec.
std::expected<void, ValidationError> validate_spec_at(const SpaceSpec& spec,
                                                      std::string_view path);

}  // namespace tavrel::spaces
