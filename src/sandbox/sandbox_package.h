// How the tavrel Python package gets into a sandbox image.
//
// A selection text is a pip requirement, the path of a wheel file, or
// "local": the best wheel built in the source checkout this process runs in.
// A wheel is pinned by its canonical host path and its SHA-256, and both
// enter the image digest through the JSON form.
//
// A source checkout is a directory holding CMakeLists.txt, the package's
// pyproject.toml and python/tavrel/__init__.py; its wheels lie in
// python/tavrel/dist, where `pip wheel -w python/tavrel/dist .` puts them.
#pragma once

#include "base/json_writer.h"
#include "sandbox/sandbox_error.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel::sandbox {

struct PipPackage {
  std::string spec;  // handed to pip unchanged
  bool operator==(const PipPackage&) const = default;
};

struct WheelPackage {
  std::filesystem::path source_path;  // canonical, absolute
  std::string install_path;           // "/opt/tavrel/packages/{file name}"
  std::string sha256;                 // 64 lower-case hexadecimal digits
  bool operator==(const WheelPackage&) const = default;
};

using SandboxPackage = std::variant<PipPackage, WheelPackage>;

// Where a wheel is installed from inside the image.
inline constexpr std::string_view kWheelInstallDir = "/opt/tavrel/packages/";

// Resolves a selection text for `base_image`; failures are WheelResolution
// with the outermost message only. "local" starts from the process's
// current directory.
std::expected<SandboxPackage, SandboxError> resolve_package(std::string_view selection, std::string_view base_image);

// As resolve_package for "local", starting the checkout search at `start`.
std::expected<SandboxPackage, SandboxError> resolve_local_wheel(const std::filesystem::path& start,
                                                                std::string_view base_image);

// The Wheel for a path text (relative to the current directory).
std::expected<SandboxPackage, SandboxError> resolve_wheel_path(std::string_view path_text);

// Writes {"kind":"pip","spec":…} or {"kind":"wheel","source_path":…,
// "install_path":…,"sha256":…}; a source path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters" before anything is written.
std::expected<void, std::string> package_to_json(base::JsonWriter& out, const SandboxPackage& package);

}  // namespace tavrel::sandbox
