// Message texts of SpaceError.
#include "spaces/space_error.h"

#include <utility>

namespace tavrel::spaces {

// Each factory stores the bare text beside its kind, and the prefix is added only when message()
// runs, so callers pass text without it.
SpaceError SpaceError::invalid_space(std::string text) {
  return {SpaceErrorKind::InvalidSpace, std::move(text)};
}
SpaceError SpaceError::invalid_value(std::string text) {
  return {SpaceErrorKind::InvalidValue, std::move(text)};
}
SpaceError SpaceError::runtime(std::string text) {
  return {SpaceErrorKind::Runtime, std::move(text)};
}

std::string SpaceError::message() const {
  switch (kind) {
    case SpaceErrorKind::InvalidSpace: return "invalid space: " + text;
    case SpaceErrorKind::InvalidValue: return "invalid value: " + text;
    case SpaceErrorKind::Runtime: return "runtime error: " + text;
  }
  // Reached only when kind holds none of the three enumerators, as a cast could produce.
  return text;
}

std::string fmt_space_error(const SpaceError& error) { return error.message(); }

}  // namespace tavrel::spaces
