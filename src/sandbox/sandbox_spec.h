// The resolved sandbox specification and the digest that names its image.
//
// resolve_sandbox_spec settles every option, checks every text, applies the
// trust and pinning rules of Hugging Face sources, pins the revision to a
// commit and resolves the package, before any container work. The digest
// covers exactly what shapes the image (source, base image, package,
// packages, imports); kwargs, num_envs, the mode and the build memory only
// shape the container or the build, so they leave it unchanged.
#pragma once

#include "sandbox/hf_hub.h"
#include "sandbox/sandbox_error.h"
#include "sandbox/sandbox_options.h"
#include "sandbox/sandbox_package.h"
#include "sandbox/sandbox_source.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

struct ResolvedSandboxSpec {
  std::string base_image;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  std::string image_digest;  // 64 lower-case hexadecimal digits
  SandboxSource requested_source;
  ResolvedSandboxSource resolved_source;
  SandboxPackage tavrel_package;
  std::optional<std::string> build_memory;
  base::JsonValue kwargs;  // a JSON object, see SandboxOptions
  std::uint64_t num_envs = 1;
  std::uint32_t schema_version = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
};

// The input of the digest, borrowed from a specification being resolved.
struct SandboxImageSpec {
  std::uint32_t schema_version = 1;
  const ResolvedSandboxSource& source;
  const std::string& base_image;
  const SandboxPackage& tavrel_package;
  const std::vector<std::string>& packages;
  const std::vector<std::string>& imports;
};

// The compact JSON text that is hashed: schema_version, source, base_image,
// tavrel_package, packages, imports, in this order; or the package's
// "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> image_spec_json(const SandboxImageSpec& spec);

// SHA-256 of image_spec_json, 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> spec_digest(const SandboxImageSpec& spec);

// "tavrel-sandbox-{source slug}:{first 12 digits of the digest}".
std::string image_tag(const ResolvedSandboxSpec& spec);

// Resolves the specification; may run `git ls-remote` against `hub_url` and
// hash a wheel. Fails with the first failure, as a SandboxError whose detail
// is the outermost message; leaves nothing behind either way.
std::expected<ResolvedSandboxSpec, SandboxError> resolve_sandbox_spec(SandboxSource source, SandboxOptions options,
                                                                      std::string_view hub_url = kHuggingFaceHubUrl);

}  // namespace tavrel::sandbox
