// Building (or reusing) the image of a sandbox specification.
//
// The tag comes from the specification's digest, so an image already under
// that tag is reused without creating anything. Otherwise a fresh build
// context is assembled in the temporary directory (the wheel, the fetched
// repository, the generated Dockerfile), built with `docker`, and removed on
// every way out.
#pragma once

#include "sandbox/driver_failure.h"
#include "sandbox/hf_hub.h"
#include "sandbox/sandbox_spec.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// The id of the image for `spec`. Failures are driver failures; file-system
// errors are plain causes, so only a `docker` that cannot start carries an
// I/O error (a missing program reads as a missing Docker command line).
std::expected<std::string, DriverFailure> build_sandbox_image(const ResolvedSandboxSpec& spec,
                                                              std::string_view hub_url = kHuggingFaceHubUrl);

}  // namespace tavrel::sandbox
