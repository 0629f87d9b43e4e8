// DecodeError: a failure to decode an adapter document.
//
// The message is the reader's or the record's own text, without the position
// suffix; the location is where in the document the failing value sits
// (`location.display()`: "." for the document, "observation[1]",
// "action.components[0].dim"); line and column are the text position. The
// Python layer words it "invalid {what} at {location}: {message}" from these
// fields, never by cutting a displayed text.
#pragma once

#include <cstddef>
#include <string>

#include "base/json_error.h"
#include "base/json_path.h"

namespace tavrel::adapters {

struct DecodeError {
  std::string message;
  base::JsonPath location;
  std::size_t line = 1;
  std::size_t column = 0;

  static DecodeError from(base::JsonError e) {
    return DecodeError{std::move(e.message), std::move(e.path), e.line, e.column};
  }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace tavrel::adapters
