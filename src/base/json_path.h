// JsonPath: where in a JSON document a value sits.
//
// A path is the list of object keys and array positions from the document's
// root down to the value. Its text joins keys with "." and appends a position
// as "[i]" with no dot before it ("action.components[0].dim"); the root alone
// is "."; a segment that cannot be named (the key of a member whose name could
// not be read) is "?".
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace tavrel::base {

struct JsonPathUnnamed {
  friend bool operator==(const JsonPathUnnamed&, const JsonPathUnnamed&) = default;
};

using JsonPathSegment = std::variant<std::string, std::size_t, JsonPathUnnamed>;

struct JsonPath {
  std::vector<JsonPathSegment> segments;

  // "." for the root, else the segments as described above.
  std::string display() const;

  friend bool operator==(const JsonPath&, const JsonPath&) = default;
};

}  // namespace tavrel::base
