// Named values attached to log events and spans.
//
// A field keeps its value typed (signed and unsigned integers, doubles, bools,
// owned text, durations) until an enabled event renders it. Anything else that
// fmt can format is rendered to text when the field is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tavrel::base::log {

using FieldValue =
    std::variant<std::int64_t, std::uint64_t, double, bool, std::string, std::chrono::nanoseconds>;

namespace detail {

template <class T>
inline constexpr bool kIsDuration = false;
template <class Rep, class Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;

template <class T>
inline constexpr bool kUnsupportedFieldType = false;

// Durations beyond the nanosecond range clamp to its ends rather than wrap.
template <class Rep, class Period>
std::chrono::nanoseconds saturating_nanoseconds(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, std::nano>;
  const Wide wide = d;
  if (wide >= Wide(static_cast<long double>(std::chrono::nanoseconds::max().count()))) {
    return std::chrono::nanoseconds::max();
  }
  if (wide <= Wide(static_cast<long double>(std::chrono::nanoseconds::min().count()))) {
    return std::chrono::nanoseconds::min();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

template <class T>
FieldValue to_field_value(T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return FieldValue(std::in_place_type<bool>, value);
  } else if constexpr (std::is_same_v<U, char>) {
    return FieldValue(std::in_place_type<std::string>, 1, value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return FieldValue(std::in_place_type<std::int64_t>, value);
  } else if constexpr (std::is_integral_v<U>) {
    return FieldValue(std::in_place_type<std::uint64_t>, value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return FieldValue(std::in_place_type<double>, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return FieldValue(std::in_place_type<std::string>, std::forward<T>(value));
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
    // A null C string is shown as empty text instead of being dereferenced.
    return FieldValue(std::in_place_type<std::string>,
                      value == nullptr ? std::string_view() : std::string_view(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return FieldValue(std::in_place_type<std::string>, std::string_view(value));
  } else if constexpr (kIsDuration<U>) {
    return FieldValue(std::in_place_type<std::chrono::nanoseconds>, saturating_nanoseconds(value));
  } else if constexpr (fmt::is_formattable<U>::value) {
    return FieldValue(std::in_place_type<std::string>, fmt::format("{}", value));
  } else {
    static_assert(kUnsupportedFieldType<U>, "log field value needs a number, text, duration or fmt formatter");
  }
}

}  // namespace detail

// One named value. Names are snake_case identifiers such as `request_id`.
class Field {
 public:
  template <class T>
  Field(std::string_view name, T&& value)
      : name_(name), value_(detail::to_field_value(std::forward<T>(value))) {}

  const std::string& name() const { return name_; }
  const FieldValue& value() const { return value_; }

 private:
  std::string name_;
  FieldValue value_;
};

// The display text of a value: integers in decimal, bools as "true"/"false",
// doubles in the debug float form ("1.0", "0.5", "2.5e16"), durations as
// "1.5s"/"250ms", text as it is (no quotes, no escapes).
std::string render_field_value(const FieldValue& value);

// True when the value is text (and so may need quoting on a log line).
bool is_text(const FieldValue& value);

// A field after rendering: what events and spans keep once they are emitted.
struct RenderedField {
  std::string name;
  std::string text;
  bool is_text = false;

  bool operator==(const RenderedField&) const = default;
};

RenderedField render_field(const Field& field);

}  // namespace tavrel::base::log
