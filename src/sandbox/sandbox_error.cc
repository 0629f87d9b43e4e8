/*
 * Builds the user-facing texts of sandbox errors and sorts Docker driver failures into kinds. The
 * classifier puts the whole chain of causes into the detail, and the kind's prefix is added only
 * when the text is asked for.
 */
#include "sandbox/sandbox_error.h"

namespace tavrel::sandbox {

std::string_view sandbox_error_prefix(SandboxErrorKind kind) {
  switch (kind) {
    case SandboxErrorKind::InvalidSource:
      return "invalid sandbox source: ";
    case SandboxErrorKind::InvalidOption:
      return "invalid sandbox option: ";
    case SandboxErrorKind::HfPolicy:
      return "hugging face source policy violation: ";
    case SandboxErrorKind::HfResolve:
      return "failed to resolve hugging face source: ";
    case SandboxErrorKind::WheelResolution:
      return "tavrel wheel resolution failed: ";
    case SandboxErrorKind::ImageBuild:
      return "sandbox image build failed: ";
    case SandboxErrorKind::ContainerStart:
      return "sandbox container failed to start: ";
    case SandboxErrorKind::DockerCommand:
      return "docker command failed: ";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled new kind.
  return "docker command failed: ";
}

std::string SandboxError::text() const {
  std::string out(sandbox_error_prefix(kind));
  out += detail;
  return out;
}

SandboxError classify_docker_failure(const DriverFailure& failure, SandboxErrorKind otherwise) {
  for (const FailureLink& link : failure.chain()) {
    if (!link.os_error) continue;
    if (io_error_kind(*link.os_error) == IoErrorKind::NotFound) {
      return SandboxError{SandboxErrorKind::DockerCommand, "docker CLI not found: " + failure.full_text()};
    }
    // Later I/O errors are not looked at: a permission error followed by a not-found keeps the
    // caller's kind.
    break;
  }
  return SandboxError{otherwise, failure.full_text()};
}

}  // namespace tavrel::sandbox
