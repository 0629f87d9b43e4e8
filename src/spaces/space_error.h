// SpaceError: the subsystem's general error, one text in one of three cases,
// used by the environment-serving layer to carry spec, value and runtime
// failures.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::spaces {

enum class SpaceErrorKind : std::uint8_t {
  InvalidSpace,  // "invalid space: {}"
  InvalidValue,  // "invalid value: {}"
  Runtime,       // "runtime error: {}"
};

struct SpaceError {
  SpaceErrorKind kind = SpaceErrorKind::Runtime;
  std::string text;

  static SpaceError invalid_space(std::string text);
  static SpaceError invalid_value(std::string text);
  static SpaceError runtime(std::string text);

  // The case's template filled with the text.
  std::string message() const;

  friend bool operator==(const SpaceError&, const SpaceError&) = default;
};

// Same as error.message().
std::string fmt_space_error(const SpaceError& error);

}  // namespace tavrel::spaces
