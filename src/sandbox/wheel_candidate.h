// Judging the wheels of a source checkout for a base image.
//
// A usable wheel is "tavrel-{version}[-{build}]-{python}-{abi}-{platform}.whl"
// for CPython or PyPy, x86_64 Linux, the image's C library, and either the
// image's exact Python version or an abi3 floor at or below it. Among the
// usable ones, manylinux/musllinux wheels come before plain linux_ ones, abi3
// before exact-version ones, then the file name that sorts first bytewise.
#pragma once

#include "sandbox/python_target.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

struct WheelCandidate {
  std::string file_name;
  bool plain_linux_tag = false;   // "linux_…" rather than "manylinux…"/"musllinux…"
  bool exact_python_tag = false;  // built for exactly the target; false for abi3
  std::filesystem::path path;

  bool operator==(const WheelCandidate&) const = default;
};

// The order in which candidates are preferred (true when `a` comes first).
bool wheel_preferred(const WheelCandidate& a, const WheelCandidate& b);

// The version of a Python tag's digits: the first digit is the major, the
// rest (one or more) the minor ("311" is 3.11, "3100" is 3.100).
std::optional<PythonVersion> parse_wheel_python_tag(std::string_view digits);

// The candidate for the file at `path`, or nothing when it does not suit
// `target` (it is then skipped, not reported).
std::optional<WheelCandidate> wheel_candidate(const std::filesystem::path& path, const PythonTarget& target);

}  // namespace tavrel::sandbox
