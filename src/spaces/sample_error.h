// SampleError: why a spec could not produce a random value. Callers see it
// as a ValidationError at the root path "$" (sampling reports no member
// paths), so a message reads "$: cannot sample Discrete space with n=0".
#pragma once

#include <cstdint>
#include <string>

#include "spaces/validation_error.h"

namespace tavrel::spaces {

enum class SampleErrorKind : std::uint8_t {
  // "space spec is missing"
  SpecMissing,
  // "cannot sample Discrete space with n={n}"
  EmptyDiscrete,
  // "cannot sample MultiDiscrete space with a non-positive dimension"
  NonPositiveDimension,
  // "cannot sample Box element with low {low} greater than high {high}"
  LowAboveHigh,
  // "cannot sample integer Box element with low {low} greater than high {high}"
  IntegerLowAboveHigh,
  // "cannot sample Box element between low {low} and high {high}: the range
  // exceeds the largest float"
  RangeTooWide,
  // The text of a ScalarError or TensorError met while building a Box
  // tensor, carried unchanged.
  Carried,
  // "sampling interrupted": the caller's check asked a long draw to stop.
  Interrupted,
};

struct SampleError {
  SampleErrorKind kind = SampleErrorKind::SpecMissing;
  std::int64_t n = 0;    // EmptyDiscrete
  double low = 0.0;      // the *LowAboveHigh and RangeTooWide cases: the
  double high = 0.0;     // bounds as received, not rounded
  std::string text;      // Carried

  static SampleError spec_missing();
  static SampleError empty_discrete(std::int64_t n);
  static SampleError non_positive_dimension();
  static SampleError low_above_high(double low, double high);
  static SampleError integer_low_above_high(double low, double high);
  static SampleError range_too_wide(double low, double high);
  static SampleError carried(std::string text);
  static SampleError interrupted();

  // The case's template filled in; bounds in the shortest round-trip decimal
  // without exponent (0.5, 1, inf, -inf, NaN).
  std::string message() const;

  // {"$", message()}.
  ValidationError to_validation_error() const;
};

}  // namespace tavrel::spaces
