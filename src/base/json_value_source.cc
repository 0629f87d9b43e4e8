// JsonValueSource: walking a buffered value with the reader's interface.
#include "base/json_value_source.h"

namespace tavrel::base {

// Only a pointer to the value is kept. The message is cleared because each failure puts its own
// text into a copy of the location.
JsonValueSource::JsonValueSource(const JsonValue& value, JsonError where)
    : next_(&value), where_(std::move(where)) {
  where_.message.clear();
}

JsonError JsonValueSource::error(std::string message) const {
  JsonError e = where_;
  e.message = std::move(message);
  return e;
}

// With one fixed location there is no member path to shorten, so both kinds of failure are placed
// alike.
JsonError JsonValueSource::key_error(std::string message) const { return error(std::move(message)); }

// A null pointer means that the last value was consumed and no step to another has been made. The
// three number kinds become one token; read_number tells them apart again.
std::expected<JsonToken, JsonError> JsonValueSource::peek() {
  if (next_ == nullptr) return std::unexpected(error("no value to read"));
  switch (next_->type()) {
    case JsonType::Null:
      return JsonToken::Null;
    case JsonType::Bool:
      return JsonToken::Bool;
    case JsonType::Int:
    case JsonType::UInt:
    case JsonType::Float:
      return JsonToken::Number;
    case JsonType::String:
      return JsonToken::String;
    case JsonType::Array:
      return JsonToken::Array;
    case JsonType::Object:
      return JsonToken::Object;
  }
  return JsonToken::Null;
}

// Clearing the pointer makes a value readable once. A second read fails until next_element or
// next_key supplies another value.
std::expected<const JsonValue*, JsonError> JsonValueSource::take() {
  if (next_ == nullptr) return std::unexpected(error("no value to read"));
  const JsonValue* v = next_;
  next_ = nullptr;
  return v;
}

// The type is checked before taking, since the mismatch message is built by peeking at the value
// and needs it still in place. A null pointer skips that check so that take reports the absence.
// The other typed reads follow the same order.
std::expected<void, JsonError> JsonValueSource::read_null() {
  if (next_ != nullptr && !next_->is_null()) return std::unexpected(invalid_type("null"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<bool, JsonError> JsonValueSource::read_bool() {
  if (next_ != nullptr && next_->if_bool() == nullptr) return std::unexpected(invalid_type("a boolean"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return *(*v)->if_bool();
}

std::expected<JsonNumber, JsonError> JsonValueSource::read_number() {
  if (next_ != nullptr && !next_->is_number()) return std::unexpected(invalid_type("a number"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  JsonNumber n;
  // Just one of the three lookups below succeeds, the one that agrees with this type.
  n.type = (*v)->type();
  if (const auto* i = (*v)->if_int()) n.i = *i;
  if (const auto* u = (*v)->if_uint()) n.u = *u;
  if (const auto* f = (*v)->if_float()) n.f = *f;
  return n;
}

std::expected<std::string, JsonError> JsonValueSource::read_string() {
  if (next_ != nullptr && next_->if_string() == nullptr) return std::unexpected(invalid_type("a string"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return *(*v)->if_string();
}

// Opening consumes the array as a value and puts a cursor on top of the stack. Nothing can be read
// until next_element has moved to an element.
std::expected<void, JsonError> JsonValueSource::begin_array() {
  if (next_ != nullptr && next_->if_array() == nullptr) return std::unexpected(invalid_type("a sequence"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  cursors_.push_back(Cursor{*v, 0});
  return {};
}

std::expected<void, JsonError> JsonValueSource::begin_object() {
  if (next_ != nullptr && next_->if_object() == nullptr) return std::unexpected(invalid_type("a map"));
  auto v = take();
  if (!v) return std::unexpected(v.error());
  cursors_.push_back(Cursor{*v, 0});
  return {};
}

// Works on the innermost open container only, so an inner array or object must be finished before
// its parent can advance. For two elements the index goes 0, 1, then 2, which closes the array; an
// empty one closes on the first call.
std::expected<bool, JsonError> JsonValueSource::next_element() {
  if (cursors_.empty() || cursors_.back().container->if_array() == nullptr) {
    return std::unexpected(error("not inside an array"));
  }
  Cursor& c = cursors_.back();
  const auto& elements = *c.container->if_array();
  if (c.index >= elements.size()) {
    // The pop makes the parent current again. It also ends the life of the cursor that c refers
    // to, so c must not be used afterwards.
    cursors_.pop_back();
    return false;
  }
  next_ = &elements[c.index++];
  return true;
}

// Members arrive in name order, not text order, so a decoder can't rely on the order of the
// original text. The index advances before the member's value is read.
std::expected<std::optional<std::string>, JsonError> JsonValueSource::next_key() {
  if (cursors_.empty() || cursors_.back().container->if_object() == nullptr) {
    return std::unexpected(error("not inside an object"));
  }
  Cursor& c = cursors_.back();
  const auto& members = *c.container->if_object();
  if (c.index >= members.size()) {
    cursors_.pop_back();
    return std::nullopt;
  }
  const JsonMember& m = members[c.index++];
  next_ = &m.value;
  return m.name;
}

// Returns a deep copy, leaving the buffered value as it was.
std::expected<JsonValue, JsonError> JsonValueSource::read_value() {
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return **v;
}

// Dropping the pointer passes over a whole nested array or object, as no cursor was opened for it.
std::expected<void, JsonError> JsonValueSource::skip_value() {
  auto v = take();
  if (!v) return std::unexpected(v.error());
  return {};
}

}  // namespace tavrel::base
