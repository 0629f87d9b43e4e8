// JsonReader: the strict JSON reader of every document this system reads.
//
// It reads UTF-8 text as it goes (no parse-then-decode), so failures come in
// text order. The grammar is RFC 8259 with nothing added: no comments, no
// trailing commas, no leading zeros, no NaN or infinities, no raw control
// characters in strings. Invalid UTF-8, lone surrogate escapes and numbers
// beyond the range of a double are refused (a number too small for a double
// reads as zero of its sign).
//
// Limits that hold for any outside text: arrays and objects nest at most 127
// levels (opening a 128th fails with "recursion limit exceeded"), and after
// the document's value only whitespace may follow ("trailing characters",
// checked by `finish`). Memory grows linearly with the text: a value read
// whole costs at most a few tens of bytes per byte of text.
//
// The reader keeps the location path of the value being read; failures carry
// it with the line and byte column of the last byte read.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "base/json_source.h"

namespace tavrel::base {

class JsonReader final : public JsonSource {
 public:
  // Levels of arrays and objects the reader may open, minus one: opening the
  // 128th level fails.
  static constexpr std::size_t kDepthBudget = 128;

  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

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

  // Succeeds when nothing but whitespace is left; otherwise fails with
  // "trailing characters" at the first other byte.
  std::expected<void, JsonError> finish();

  // The location path of the value being read.
  const JsonPath& path() const { return path_; }

 private:
  struct Frame {
    bool array = false;
    bool first = true;
    std::size_t count = 0;
  };

  void skip_whitespace();
  // Consumes one byte (when any is left) and fails with `message` there.
  JsonError fail_consuming(std::string message);
  std::expected<void, JsonError> read_literal(std::string_view word);
  std::expected<void, JsonError> read_string_into(std::string& out);
  std::expected<char32_t, JsonError> read_hex4();
  std::expected<void, JsonError> open(bool array);
  void close();
  std::size_t column() const { return pos_ - line_start_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> frames_;
  JsonPath path_;
};

// Reads `text` as exactly one JSON value followed only by whitespace.
std::expected<JsonValue, JsonError> read_json(std::string_view text);

}  // namespace tavrel::base
