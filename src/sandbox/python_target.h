// The Python version and C library of a base image, read from its reference.
//
// A local wheel must match the interpreter of the image it goes into; the
// image is never pulled to look, so the reference is all there is to read:
// the tag of an official python or pypy image, else a "python3.12"- or
// "py3.12"-like token anywhere in the reference.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

struct PythonVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const PythonVersion&) const = default;
};

struct PythonTarget {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool musl = false;
  bool operator==(const PythonTarget&) const = default;
};

// The version pair that begins `text` ("3.11-slim" gives 3.11); digits, ".",
// digits, each run a 32-bit number; nothing otherwise.
std::optional<PythonVersion> parse_major_minor(std::string_view text);

// The target of `base_image`, or "could not determine the Python version of
// base image '{}' for tavrel_package='local'; use an official python:X.Y
// image or pass an explicit wheel path".
std::expected<PythonTarget, std::string> python_target_of_image(std::string_view base_image);

}  // namespace tavrel::sandbox
