// Spec numbers: the number kinds of the adapter documents, their limits and
// their messages.
//
// Every number in an EnvTags or ModelSpec document is one of these kinds. A
// number written with a fraction or an exponent (3.0, 1e2), the literal -0
// and an integer too large for 64 bits are not integers here, whatever their
// value. Floating values inside messages are written in the plain form
// (format_float_plain: 3, 0.5, -0, 1e21 with all its digits).
//
// Each reader takes the next value of a JSON source and fails with the
// source's location; null handling (absent versus wrong type) belongs to the
// caller, which knows whether the field is optional.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_source.h"

namespace tavrel::adapters {

// The largest adapter document text in bytes; a text of exactly this size
// is read.
inline constexpr std::size_t MAX_SPEC_BYTES = 4194304;
// The largest count (2^24).
inline constexpr std::uint32_t MAX_SPEC_COUNT = 16777216;

using SpecCount = std::uint32_t;

struct SpecRange {
  double min = 0.0;
  double max = 0.0;

  friend bool operator==(const SpecRange&, const SpecRange&) = default;
};

// The normalize switch of an image input: off, on (resolution supplies
// [0, 1]), or on with a range.
struct Normalize {
  bool on = false;
  std::optional<SpecRange> range;

  friend bool operator==(const Normalize&, const Normalize&) = default;
};

using ReshapeDims = std::vector<std::int64_t>;

// An integer literal from 0 to MAX_SPEC_COUNT ("a non-negative integer").
std::expected<SpecCount, base::JsonError> read_count(base::JsonSource& src);

// A count that also lies in 1..`n`: "{field} must be between 1 and {n}, got {v}".
std::expected<SpecCount, base::JsonError> read_bounded_count(base::JsonSource& src, std::string_view field,
                                                             SpecCount n);

// Any JSON number as a double, integers rounded to the nearest ("a number").
std::expected<double, base::JsonError> read_spec_number(base::JsonSource& src);

// Any JSON number as a double ("f64").
std::expected<double, base::JsonError> read_plain_float(base::JsonSource& src);

// An integer literal from 0 to 255; other integers are an invalid value,
// other types an invalid type ("u8").
std::expected<std::uint8_t, base::JsonError> read_byte(base::JsonSource& src);

// An integer literal in the signed 64-bit range ("a whole number").
std::expected<std::int64_t, base::JsonError> read_whole_number(base::JsonSource& src);

// A JSON array of exactly two numbers with min <= max.
std::expected<SpecRange, base::JsonError> read_range(base::JsonSource& src);

// false, true, or an array read as a range.
std::expected<Normalize, base::JsonError> read_normalize(base::JsonSource& src);

// A JSON array of whole numbers, each -1 or at least 0, at most one -1. The
// whole list is read before its values are checked, so a type fault anywhere
// is reported before a value fault.
std::expected<ReshapeDims, base::JsonError> read_reshape_dims(base::JsonSource& src);

}  // namespace tavrel::adapters
