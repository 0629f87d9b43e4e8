// SandboxError: the one failure type that leaves the sandbox.
//
// Eight kinds, each with a fixed prefix in front of its detail. The
// specification, source and package checks produce the first five directly
// and keep only their outermost message as the detail; failures of the
// Docker driver become one of the last three through classify_docker_failure,
// which keeps the whole chain of causes.
#pragma once

#include "sandbox/driver_failure.h"

#include <string>
#include <string_view>

namespace tavrel::sandbox {

enum class SandboxErrorKind {
  InvalidSource,    // "invalid sandbox source: {}"
  InvalidOption,    // "invalid sandbox option: {}"
  HfPolicy,         // "hugging face source policy violation: {}"
  HfResolve,        // "failed to resolve hugging face source: {}"
  WheelResolution,  // "tavrel wheel resolution failed: {}"
  ImageBuild,       // "sandbox image build failed: {}"
  ContainerStart,   // "sandbox container failed to start: {}"
  DockerCommand,    // "docker command failed: {}"
};

// The text in front of the detail, with its ": ".
std::string_view sandbox_error_prefix(SandboxErrorKind kind);

struct SandboxError {
  SandboxErrorKind kind;
  std::string detail;

  // The kind's prefix followed by the detail.
  std::string text() const;

  bool operator==(const SandboxError&) const = default;
};

// Turns a driver failure into a SandboxError. The first link of the chain
// that is an I/O error decides alone: when it is "not found" (the `docker`
// program is missing), the result is DockerCommand with "docker CLI not
// found: {full text}"; otherwise, or with no I/O error in the chain, the
// result is `otherwise` with the full text.
SandboxError classify_docker_failure(const DriverFailure& failure, SandboxErrorKind otherwise);

}  // namespace tavrel::sandbox
