// Checking a space value against a space specification.
//
// The check separates hard violations (wrong form, type, size, keys, a
// discrete number out of range, a NaN element) from soft ones (a Box element
// outside its bounds, a Text of the wrong length or with a character outside
// its charset), so each caller can decide what a soft violation means:
// encoders accept it, membership tests count it as outside the space, and
// the conformance layer folds it with a ValidationPolicy.
//
// The rules are chosen by the spec's kind, never by the value's. Messages
// carry no kind prefix; their texts:
//   any kind  "space type not specified"
//   Box       "expected Box value"
//             "shape mismatch: expected {}, got {}"            ([2, 3] lists)
//             "dtype mismatch: expected {}, got {}"            (variant names)
//             "Box value dtype is unspecified"
//             "Box elementwise bounds length mismatch: expected {} elements, got low={}, high={}"
//             "cannot decode typed Box bounds: {}"             (ScalarError text)
//             "Box typed bounds length mismatch: expected {} elements, got {}"
//             "cannot decode Box value: {}"                    (ScalarError text)
//             "Box value at element {} is NaN"                 hard
//             "Box value at element {} out of bounds: below low bound"   soft
//             "Box value at element {} out of bounds: above high bound"  soft
//   Discrete  "expected Discrete value"
//             "value {} not in range [{}, {})"  (end "i64::MAX+1" past the range)
//   MultiBinary "expected MultiBinary value"
//             "MultiBinary shape has an invalid or too-large dimension"
//             "MultiBinary size mismatch: expected {}, got {}"
//             "value[{}] = {} not in range [0, 2)"   (the first flag not 0 or 1)
//   MultiDiscrete "expected MultiDiscrete value"
//             "MultiDiscrete size mismatch: expected {}, got {}"
//             "value[{}] = {} not in range [{}, {})"  (start, start + nvec)
//   Text      "expected Text value"
//             "text length {} below minimum {}"                soft
//             "text length {} exceeds maximum {}"              soft
//             "character '{}' not in charset"                  soft
//   Dict      "expected Dict value", "missing key '{}'", "unexpected key '{}'"
//   Tuple     "expected Tuple value", "tuple length mismatch: expected {}, got {}"
//
// All functions are pure: they change neither spec nor value, keep no state
// and may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "spaces/space_spec.h"
#include "spaces/validation_error.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

enum class ValueCheckKind : std::uint8_t { Valid, Hard, Soft };

// The result of a value check. `error` is meaningful for Hard and Soft only
// (empty for Valid).
struct ValueCheck {
  ValueCheckKind kind = ValueCheckKind::Valid;
  ValidationError error;

  static ValueCheck valid() { return {}; }
  static ValueCheck hard(ValidationError error) { return {ValueCheckKind::Hard, std::move(error)}; }
  static ValueCheck soft(ValidationError error) { return {ValueCheckKind::Soft, std::move(error)}; }
  // The same, failing at `path`.
  static ValueCheck hard_at(std::string_view path, std::string message) {
    return hard(ValidationError{std::string(path), std::move(message)});
  }
  static ValueCheck soft_at(std::string_view path, std::string message) {
    return soft(ValidationError{std::string(path), std::move(message)});
  }

  bool is_valid() const { return kind == ValueCheckKind::Valid; }
  bool is_hard() const { return kind == ValueCheckKind::Hard; }
  bool is_soft() const { return kind == ValueCheckKind::Soft; }

  friend bool operator==(const ValueCheck&, const ValueCheck&) = default;
};

// check_value_at from the root path "$".
ValueCheck validate_value(const SpaceSpec& spec, const ValueTree& value);

// The check of `value` against `spec`, reporting errors at `path` (or below
// it, for Dict and Tuple members). The first Hard violation ends the check at
// once; inside a Dict or Tuple the first Soft member result is kept and
// returned unless a later member, a missing key or an unexpected key is
// Hard. A Box NaN element is Hard even after an out-of-bounds element.
ValueCheck check_value_at(const SpaceSpec& spec, const ValueTree& value, std::string_view path);

// The error of a Hard or Soft result of validate_value; nullopt when the
// value is valid. For callers that only need a yes or no.
std::optional<ValidationError> value_violation(const SpaceSpec& spec, const ValueTree& value);

}  // namespace tavrel::spaces
