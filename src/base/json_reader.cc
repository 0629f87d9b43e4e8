// JsonReader: strict grammar, positions and the location path.
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace tavrel::base {
namespace {

bool json_is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; read_hex4 tests the sign to refuse the escape.
int json_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four UTF-8 bytes: U+20AC becomes E2 82 AC. Surrogates are not
// checked here; read_string_into has refused or combined them before it calls.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// from_chars reports both overflow and underflow as out of range. Which one
// it was follows from the decimal exponent of the first significant digit:
// overflow needs it above 300, underflow below -300, so its sign decides.
bool json_literal_overflows(std::string_view literal) {
  // The literal has already passed the number grammar, so it is not empty and a digit follows any
  // exponent mark and sign. "1e400" gives lead 0 and exponent 400, an overflow; "0.001e-400" gives
  // lead -3 and exponent -400, an underflow.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long lead = 0;
  const std::size_t int_start = i;
  while (i < literal.size() && json_is_digit(literal[i])) ++i;
  const bool int_is_zero = i - int_start == 1 && literal[int_start] == '0';
  if (!int_is_zero) {
    lead = static_cast<long long>(i - int_start) - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < literal.size() && literal[i] == '0') ++i, ++zeros;
    // Zeros after the point push the first significant digit down: "0.05" has one, so lead is -2.
    lead = -zeros - 1;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  long long exp = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // Further digits are dropped once the exponent reaches a billion. It stays below 10^10, so a
      // very long exponent cannot overflow the counter, and its sign is still right.
      if (exp < 1'000'000'000) exp = exp * 10 + (literal[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

// The one place that moves the line count. A string cannot carry a raw newline past the control
// character check, so no line break in accepted text is missed.
void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return;
    }
  }
}

// Steps over the offending byte first, so that the column names it: in "[1 2]" the reader stands
// before the 2 at offset 3 and reports column 4.
JsonError JsonReader::fail_consuming(std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return error(std::move(message));
}

JsonError JsonReader::error(std::string message) const {
  return JsonError{std::move(message), line_, column(), path_};
}

// After next_key the last path segment is the key itself. Dropping it from the copy places the
// failure at the object that holds the key, and the reader's own path stays as it was.
JsonError JsonReader::key_error(std::string message) const {
  JsonError e = error(std::move(message));
  if (!e.path.segments.empty()) e.path.segments.pop_back();
  return e;
}

// On success only whitespace is consumed, so peeking again gives the same answer. The kind is
// judged by the first byte alone: "nope" passes as Null here and fails later in read_literal.
std::expected<JsonToken, JsonError> JsonReader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return JsonToken::Null;
    case 't':
    case 'f':
      return JsonToken::Bool;
    case '"':
      return JsonToken::String;
    case '[':
      return JsonToken::Array;
    case '{':
      return JsonToken::Object;
    default:
      if (c == '-' || json_is_digit(c)) return JsonToken::Number;
      return std::unexpected(fail_consuming("expected value"));
  }
}

// Does not look past the word: in "nullx" the word itself is accepted, and the "x" is refused by
// whatever reads next, such as finish.
std::expected<void, JsonError> JsonReader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(fail_consuming("expected ident"));
    ++pos_;
  }
  return {};
}

std::expected<void, JsonError> JsonReader::read_null() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::Null) return std::unexpected(invalid_type("null"));
  return read_literal("null");
}

std::expected<bool, JsonError> JsonReader::read_bool() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::Bool) return std::unexpected(invalid_type("a boolean"));
  // After peek the byte is 't' or 'f', so one comparison picks which word to demand.
  const bool value = text_[pos_] == 't';
  auto r = read_literal(value ? "true" : "false");
  if (!r) return std::unexpected(r.error());
  return value;
}

// Walks the grammar byte by byte first, then converts the span it covered. A negative integer is
// tried as int64 and any other as uint64; one that does not fit, such as 18446744073709551616,
// falls through to the double conversion instead of failing.
std::expected<JsonNumber, JsonError> JsonReader::read_number() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::Number) return std::unexpected(invalid_type("a number"));
  const std::size_t start = pos_;
  auto at_digit = [&] { return pos_ < text_.size() && json_is_digit(text_[pos_]); };
  auto need_digit = [&]() -> std::expected<void, JsonError> {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!json_is_digit(text_[pos_])) return std::unexpected(fail_consuming("invalid number"));
    return {};
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (auto r = need_digit(); !r) return std::unexpected(r.error());
  if (text_[pos_] == '0') {
    ++pos_;
    // A digit after a leading zero is refused at that digit, so "01" fails at column 2.
    if (at_digit()) return std::unexpected(fail_consuming("invalid number"));
  } else {
    while (at_digit()) ++pos_;
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    // A fraction or exponent settles the type even when the value is whole: "1.0" and "1e2" are
    // both Float.
    integer = false;
    ++pos_;
    if (auto r = need_digit(); !r) return std::unexpected(r.error());
    while (at_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto r = need_digit(); !r) return std::unexpected(r.error());
    while (at_digit()) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  const char* first = literal.data();
  const char* last = literal.data() + literal.size();
  JsonNumber n;
  // "-0" is no integer: its sign would be lost.
  if (integer && literal != "-0") {
    if (negative) {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        n.type = JsonType::Int;
        n.i = i;
        return n;
      }
    } else {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) {
        n.type = JsonType::UInt;
        n.u = u;
        return n;
      }
    }
  }
  n.type = JsonType::Float;
  const auto [ptr, ec] = std::from_chars(first, last, n.f);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // The whole literal is consumed by now, so the plain error already points at its last byte.
    if (json_literal_overflows(literal)) return std::unexpected(error("number out of range"));
    // from_chars stores no result when out of range, so the zero is set by hand: "-1e-400" becomes
    // -0.0 and "1e-400" becomes 0.0.
    n.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    return std::unexpected(error("invalid number"));
  }
  return n;
}

// Starts just after the 'u' and ends just after the fourth digit. Each digit shifts the value by
// four bits: "00e9" runs through 0, 0, 14 and 233.
std::expected<char32_t, JsonError> JsonReader::read_hex4() {
  char32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const int h = json_hex_value(text_[pos_]);
    if (h < 0) return std::unexpected(fail_consuming("invalid escape"));
    ++pos_;
    value = value * 16 + static_cast<char32_t>(h);
  }
  return value;
}

// The caller must stand on the opening quote; on success the position is just past the closing
// one. Plain stretches are copied whole, and the loop stops only for a quote, a backslash, a
// control character or the end of the text.
std::expected<void, JsonError> JsonReader::read_string_into(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    // Checking stretch by stretch is enough, since the bytes that end one are ASCII and cannot
    // fall inside a valid multi-byte sequence.
    if (auto valid = validate_utf8(run); !valid) {
      // Goes back to the first invalid byte so that the reported column is that byte and not the
      // end of the stretch.
      pos_ = run_start + valid.error().valid_up_to;
      return std::unexpected(fail_consuming("invalid utf-8 in string"));
    }
    out += run;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Quote and backslash are ruled out, so what stopped the scan is a byte below 0x20.
    if (c != '\\') {
      return std::unexpected(fail_consuming("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[pos_];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++pos_;
        auto unit = read_hex4();
        if (!unit) return std::unexpected(unit.error());
        char32_t code = *unit;
        // A trailing surrogate has meaning only after a leading one, and that pairing is consumed
        // whole below, so one met here stands alone.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(error("lone trailing surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          // At the end of the text substr gives a shorter piece, which fails the comparison
          // without reading out of bounds.
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        continue;  // read_hex4 left pos_ after the escape
      }
      default:
        return std::unexpected(fail_consuming("invalid escape"));
    }
    ++pos_;
  }
}

std::expected<std::string, JsonError> JsonReader::read_string() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != JsonToken::String) return std::unexpected(invalid_type("a string"));
  std::string out;
  if (auto r = read_string_into(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, JsonError> JsonReader::open(bool array) {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  if (*token != (array ? JsonToken::Array : JsonToken::Object)) {
    return std::unexpected(invalid_type(array ? "a sequence" : "a map"));
  }
  // With 127 containers open the sum is 128 and the next one is refused. This also bounds the
  // recursion of read_value, which opens a container before it descends.
  if (frames_.size() + 1 >= kDepthBudget) return std::unexpected(fail_consuming("recursion limit exceeded"));
  ++pos_;
  // Each frame comes with one path segment, a placeholder until the first element or key is known.
  // close pops both, so the two stacks stay in step.
  frames_.push_back(Frame{array, true, 0});
  if (array) {
    path_.segments.emplace_back(std::size_t{0});
  } else {
    path_.segments.emplace_back(JsonPathUnnamed{});
  }
  return {};
}

void JsonReader::close() {
  ++pos_;  // the closing bracket
  frames_.pop_back();
  path_.segments.pop_back();
}

std::expected<void, JsonError> JsonReader::begin_array() { return open(true); }
std::expected<void, JsonError> JsonReader::begin_object() { return open(false); }

// Moves to the next element without reading it: after true the caller must read exactly one value
// before calling again. On false the closing bracket has been consumed and the array's frame is
// gone.
std::expected<bool, JsonError> JsonReader::next_element() {
  if (frames_.empty() || !frames_.back().array) return std::unexpected(error("not inside an array"));
  Frame& frame = frames_.back();
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
  char c = text_[pos_];
  // Before the first element no comma is due. A stray byte is not judged here: for "[,1]" this
  // returns true, and reading the element then fails with "expected value".
  if (frame.first) {
    frame.first = false;
    if (c == ']') {
      // close removes the frame that `frame` refers to, so nothing may use it afterwards.
      close();
      return false;
    }
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(fail_consuming("trailing comma"));
  } else if (c == ']') {
    close();
    return false;
  } else {
    return std::unexpected(fail_consuming("expected `,` or `]`"));
  }
  // The count is taken before it is raised, so the first element gets position 0.
  path_.segments.back() = frame.count++;
  return true;
}

// Returns with the colon consumed, ready for the member's value, which the caller must read before
// the next call. Keys come in text order and repeats are handed out like any others; an empty
// optional means the object has been closed.
std::expected<std::optional<std::string>, JsonError> JsonReader::next_key() {
  if (frames_.empty() || frames_.back().array) return std::unexpected(error("not inside an object"));
  Frame& frame = frames_.back();
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (frame.first) {
    frame.first = false;
    if (c == '}') {
      close();
      return std::nullopt;
    }
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(fail_consuming("trailing comma"));
  } else if (c == '}') {
    close();
    return std::nullopt;
  } else {
    return std::unexpected(fail_consuming("expected `,` or `}`"));
  }
  if (c != '"') return std::unexpected(fail_consuming("key must be a string"));
  // Forgets the previous member's key, so that a failure inside this one is shown as "?" and not
  // under its neighbour's name.
  path_.segments.back() = JsonPathUnnamed{};
  std::string key;
  if (auto r = read_string_into(key); !r) return std::unexpected(r.error());
  ++frame.count;
  // Set before the colon is looked for, so a missing colon is reported under this key.
  path_.segments.back() = key;
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(fail_consuming("expected `:`"));
  ++pos_;
  return key;
}

// Builds a whole value by recursion over the same step-by-step calls a record decoder uses, so
// errors and limits are the same either way. The first failure is passed up at once and the
// partial value is dropped.
std::expected<JsonValue, JsonError> JsonReader::read_value() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  switch (*token) {
    case JsonToken::Null: {
      if (auto r = read_literal("null"); !r) return std::unexpected(r.error());
      return JsonValue();
    }
    case JsonToken::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return JsonValue::boolean(*b);
    }
    case JsonToken::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return n->to_value();
    }
    case JsonToken::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return JsonValue::string(std::move(*s));
    }
    case JsonToken::Array: {
      if (auto r = begin_array(); !r) return std::unexpected(r.error());
      JsonValue::Array elements;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        elements.push_back(std::move(*v));
      }
      return JsonValue::array(std::move(elements));
    }
    case JsonToken::Object: {
      if (auto r = begin_object(); !r) return std::unexpected(r.error());
      std::vector<JsonMember> members;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto v = read_value();
        if (!v) return std::unexpected(v.error());
        members.push_back(JsonMember{std::move(**key), std::move(*v)});
      }
      return JsonValue::object(std::move(members));
    }
  }
  // peek yields just the six kinds handled above; this return only closes the function.
  return JsonValue();
}

// Reads the value in full and drops it, so skipped parts meet the same grammar and depth limit, at
// the memory cost of reading them.
std::expected<void, JsonError> JsonReader::skip_value() {
  auto v = read_value();
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<void, JsonError> JsonReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(fail_consuming("trailing characters"));
  return {};
}

std::expected<JsonValue, JsonError> read_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return std::unexpected(value.error());
  // A good value is not enough: "1 2" reads the 1, then fails here at column 3.
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace tavrel::base
