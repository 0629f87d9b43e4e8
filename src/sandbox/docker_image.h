// Looking up a local image by tag or id.
#pragma once

#include "sandbox/driver_failure.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// The image's id; nothing when Docker has no such image (any non-zero exit).
// Fails only when `docker` cannot start: "failed to inspect docker image id".
std::expected<std::optional<std::string>, DriverFailure> inspect_image_id(std::string_view reference);

}  // namespace tavrel::sandbox
