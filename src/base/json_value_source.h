// JsonValueSource: the pull interface over a JsonValue held in memory.
//
// A record found inside an object that was read whole is decoded from the
// buffered value with the same decoder that reads it from text. Every failure
// it raises carries the location fixed at construction (that of the buffered
// object in the text): the text position of a member inside it is gone.
#pragma once

#include <cstddef>
#include <vector>

#include "base/json_source.h"

namespace tavrel::base {

class JsonValueSource final : public JsonSource {
 public:
  // `value` must outlive the source; failures are located at `where`.
  JsonValueSource(const JsonValue& value, JsonError where);

  std::expected<JsonToken, JsonError> peek() override;
  std::expected<void, JsonError> read_null() override;
  std::expected<bool, JsonError> read_bool() override;
  std::expected<JsonNumber, JsonError> read_number() override;
  std::expected<std::string, JsonError> read_string() override;
  std::expected<void, JsonError> begin_array() override;
  std::expected<bool, JsonError> next_element() override;
  std::expected<void, JsonError> begin_object() override;
  std::expected<std::optional<std::string>, JsonError> next_key() override;
  std::expected<JsonValue, JsonError> read_value() override;
  std::expected<void, JsonError> skip_value() override;
  JsonError error(std::string message) const override;
  JsonError key_error(std::string message) const override;

 private:
  struct Cursor {
    const JsonValue* container;
    std::size_t index = 0;
  };

  // The next value, consumed; an error when there is none.
  std::expected<const JsonValue*, JsonError> take();

  const JsonValue* next_;
  std::vector<Cursor> cursors_;
  JsonError where_;
};

}  // namespace tavrel::base
