// ValidationError: where a spec or value check failed (a path) and why.
//
// Paths: the root is "$"; a Dict member appends "." and the key exactly as
// stored (not quoted, not escaped); a Tuple member appends "[index]". So a
// failure in the third member of the Tuple under key pos reads "$.pos[2]".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::spaces {

inline constexpr std::string_view kRootPath = "$";

struct ValidationError {
  std::string path;
  std::string message;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// "{path}: {message}".
std::string fmt_validation_error(const ValidationError& error);

// The path of the Dict member stored under `key`: "{parent}.{key}".
std::string dict_member_path(std::string_view parent, std::string_view key);

// The path of Tuple member `index`: "{parent}[{index}]".
std::string tuple_member_path(std::string_view parent, std::size_t index);

// The same two, appended to `path` in place.
void append_dict_member(std::string& path, std::string_view key);
void append_tuple_member(std::string& path, std::size_t index);

}  // namespace tavrel::spaces
