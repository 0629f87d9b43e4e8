/*
 * Turns a package selection into either a pip requirement or a pinned wheel, and writes the result
 * as JSON. A local selection climbs from a start directory to the checkout root, derives the
 * Python target from the base image and picks the preferred matching wheel. Explicit paths and the
 * local choice both end in the same file resolver, so the checks on file type, extension and name,
 * and the hashing, apply to either route. Failures on the way are returned as wheel resolution
 * errors, while the JSON writer reports a plain string.
 */
#include "sandbox/sandbox_package.h"

#include "sandbox/field_check.h"
#include "sandbox/lossy_utf8.h"
#include "sandbox/python_target.h"
#include "sandbox/sha256.h"
#include "sandbox/wheel_candidate.h"

#include <optional>
#include <system_error>
#include <vector>

namespace tavrel::sandbox {
namespace {

namespace fs = std::filesystem;

SandboxError wheel_error(std::string message) {
  return SandboxError{SandboxErrorKind::WheelResolution, std::move(message)};
}

// The extension of the last component of a path text, as the text after its
// last "." (a leading "." of the component does not count); "." and ".."
// have none.
std::optional<std::string_view> path_extension(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // Trailing slashes are gone by now, so "dir/x.whl/" still yields "whl". Only the last component
  // counts: "a.whl/b" has no extension.
  const auto slash = text.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (component.empty() || component == "." || component == "..") return std::nullopt;
  const auto dot = component.rfind('.');
  // A dot at position 0 marks a hidden name, so ".whl" has no extension, while "x.whl.tar" gives
  // "tar" and "x." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

// The error code overload does not throw for file system errors: a missing or unreachable path
// simply counts as no plain file. Symbolic links are followed.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<SandboxPackage, SandboxError> resolve_wheel_file(const fs::path& given, const std::string& given_text) {
  std::error_code ec;
  // Canonicalizing needs an existing path, so a missing wheel is refused here, with the text as it
  // was given. The later checks look at the resolved file, so a link's own name has no influence
  // on them.
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return std::unexpected(wheel_error("failed to resolve Tavrel wheel path " + given_text));
  if (!is_plain_file(canonical)) {
    return std::unexpected(wheel_error("Tavrel wheel path must point to a file: " + canonical.string()));
  }
  if (path_extension(canonical.native()) != std::optional<std::string_view>("whl")) {
    return std::unexpected(wheel_error("Tavrel wheel path must end in .whl: " + canonical.string()));
  }
  const std::string file_name = canonical.filename().string();
  // The install path is a string that later goes into JSON, so the name has to be valid UTF-8
  // before it is joined to the install directory.
  if (!is_valid_utf8(file_name)) return std::unexpected(wheel_error("Tavrel wheel path must have a UTF-8 filename"));
  // The name becomes part of the Dockerfile's install line.
  if (auto refused = control_character_refusal("Tavrel wheel file name", file_name)) {
    return std::unexpected(wheel_error(std::move(*refused)));
  }
  // The digest is taken last, so a refused file is never read in full.
  auto digest = sha256_file(canonical);
  if (!digest) return std::unexpected(wheel_error("failed to read Tavrel wheel " + canonical.string()));
  return WheelPackage{canonical, std::string(kWheelInstallDir) + file_name, std::move(*digest)};
}

// The package's pyproject.toml sits beside the native build's root file, since
// the package build drives that build; the package folder tells this tree
// from another CMake project with a Python package.
bool is_checkout_root(const fs::path& dir) {
  // The extra-file checks work on the directory as given; all three must be plain files, so a
  // directory of the same name does not count.
  return is_plain_file(dir / "CMakeLists.txt") && is_plain_file(dir / "pyproject.toml") &&
         is_plain_file(dir / "python" / "tavrel" / "__init__.py");
}

}  // namespace

std::expected<SandboxPackage, SandboxError> resolve_package(std::string_view selection, std::string_view base_image) {
  if (selection == "local") {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected(wheel_error("failed to inspect current directory"));
    return resolve_local_wheel(here, base_image);
  }
  if (selection.find("://") != std::string_view::npos) return PipPackage{std::string(selection)};
  // The comparison is case-sensitive, so "x.WHL" falls through and becomes a pip requirement.
  if (path_extension(selection) == std::optional<std::string_view>("whl")) return resolve_wheel_path(selection);
  return PipPackage{std::string(selection)};
}

std::expected<SandboxPackage, SandboxError> resolve_wheel_path(std::string_view path_text) {
  const std::string text(path_text);
  return resolve_wheel_file(fs::path(text), text);
}

std::expected<SandboxPackage, SandboxError> resolve_local_wheel(const fs::path& start, std::string_view base_image) {
  std::optional<fs::path> root;
  // The nearest checkout wins, and the start directory itself is tried first.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (is_checkout_root(dir)) {
      root = dir;
      break;
    }
    // A root directory is its own parent, as is an empty path; without this test the climb would
    // not end.
    if (dir == dir.parent_path()) break;
  }
  if (!root) {
    return std::unexpected(wheel_error(
        "tavrel_package='local' must be run from inside an Tavrel checkout or use an explicit wheel path"));
  }
  const fs::path wheel_dir = *root / "python" / "tavrel" / "dist";
  // The target is worked out before the wheel directory is opened, so an image without a
  // recognizable Python version is reported even when that directory is missing.
  auto target = python_target_of_image(base_image);
  if (!target) return std::unexpected(wheel_error(target.error()));

  std::error_code ec;
  fs::directory_iterator it(wheel_dir, ec);
  if (ec) return std::unexpected(wheel_error("failed to read Tavrel wheel directory " + wheel_dir.string()));
  std::optional<WheelCandidate> best;
  // The iterator is advanced with an error code: a listing that breaks off
  // ends the search with what was read so far instead of throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path_extension(path.native()) != std::optional<std::string_view>("whl")) continue;
    // No candidate comes back for a wheel that does not suit the target; such a file is skipped
    // and does not fail the search.
    auto candidate = wheel_candidate(path, *target);
    if (candidate && (!best || wheel_preferred(*candidate, *best))) best = std::move(candidate);
  }
  if (!best) {
    return std::unexpected(wheel_error("tavrel_package='local' could not find a compatible Linux Tavrel wheel in " +
                                       wheel_dir.string() +
                                       "; build one on a Linux host with `python3 -m pip wheel "
                                       "--no-build-isolation -w python/tavrel/dist .` at the checkout's root "
                                       "or pass an explicit wheel path"));
  }
  // The winner was chosen by its name, so it still has to pass the file checks and be hashed.
  return resolve_wheel_file(best->path, best->path.string());
}

std::expected<void, std::string> package_to_json(base::JsonWriter& out, const SandboxPackage& package) {
  if (const auto* pip = std::get_if<PipPackage>(&package)) {
    out.begin_object();
    out.key("kind");
    out.string("pip");
    out.key("spec");
    out.string(pip->spec);
    out.end_object();
    return {};
  }
  const auto& wheel = std::get<WheelPackage>(package);
  // Checked before the object is opened, so a failure leaves the writer without a half-written
  // object.
  if (!is_valid_utf8(wheel.source_path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  out.begin_object();
  out.key("kind");
  out.string("wheel");
  out.key("source_path");
  out.string(wheel.source_path.native());
  out.key("install_path");
  out.string(wheel.install_path);
  out.key("sha256");
  out.string(wheel.sha256);
  out.end_object();
  return {};
}

}  // namespace tavrel::sandbox
