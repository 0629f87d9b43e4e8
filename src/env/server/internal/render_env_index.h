// The lane a render request names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "wire/wire_error.h"

namespace tavrel::env {

// The refusal text of a render request naming more than one lane.
inline constexpr std::string_view kRenderAtMostOneIndexMessage =
    "render requests support at most one env_index";

// No lane for an empty list, the single entry for a list of one. Two or
// more entries fail with Unsupported, recoverable, no debug info,
// "render requests support at most one env_index". The index is not checked
// against the lane count: the backend decides what a lane beyond its range
// means.
std::expected<std::optional<std::uint32_t>, wire::EnvError> render_env_index(
    std::span<const std::uint32_t> env_indices);

}  // namespace tavrel::env
