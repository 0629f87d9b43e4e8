// The Box part of spec validation: shape, dtype and each bounds form.
#pragma once

#include <expected>
#include <string_view>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"

namespace tavrel::spaces {

// The Box checks of validate_spec_at, in order, for `spec` whose kind is
// `box`; the first failure is returned with `path`.
std::expected<void, ValidationError> validate_box_at(const SpaceSpec& spec, const BoxKind& box,
                                                     std::string_view path);

}  // namespace tavrel::spaces
