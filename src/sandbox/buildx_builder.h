// Memory-bounded BuildKit builders, created on demand and kept.
//
// A builder is named after the slug of its memory text, so every text with
// the same slug shares one. Builders outlive the process; two processes may
// race to create one, and the loser finds the winner's.
#pragma once

#include "sandbox/driver_failure.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// "tavrel-build-{memory_slug(memory)}".
std::string build_builder_name(std::string_view memory);

// The name of a builder for `memory`, created with the docker-container
// driver and memory and memory-swap both set to `memory` when it does not
// exist. Failures: those of buildx_builder_exists, "failed to create bounded
// docker buildx builder" (cannot start), "failed to create bounded docker
// buildx builder:\n{output}" (create failed and the builder still absent).
std::expected<std::string, DriverFailure> ensure_build_builder(std::string_view memory);

// Whether `docker buildx inspect {name}` succeeds. Fails only when `docker`
// cannot start: "failed to inspect docker buildx builder".
std::expected<bool, DriverFailure> buildx_builder_exists(std::string_view name);

}  // namespace tavrel::sandbox
