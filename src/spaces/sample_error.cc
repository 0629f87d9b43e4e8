// SampleError message templates.
#include "spaces/sample_error.h"

#include <utility>

#include "base/float_text.h"

namespace tavrel::spaces {

// Relies on SpecMissing being the default kind of the struct; changing that default would change
// this error too.
SampleError SampleError::spec_missing() { return SampleError{}; }

SampleError SampleError::empty_discrete(std::int64_t n) {
  SampleError e;
  e.kind = SampleErrorKind::EmptyDiscrete;
  e.n = n;
  return e;
}

SampleError SampleError::non_positive_dimension() {
  SampleError e;
  e.kind = SampleErrorKind::NonPositiveDimension;
  return e;
}

namespace {
// Bounds go in exactly as given, so message can show a caller's 0.5 and 0.7 even when the
// comparison that failed was made on rounded integers.
SampleError with_bounds(SampleErrorKind kind, double low, double high) {
  SampleError e;
  e.kind = kind;
  e.low = low;
  e.high = high;
  return e;
}
}  // namespace

SampleError SampleError::low_above_high(double low, double high) {
  return with_bounds(SampleErrorKind::LowAboveHigh, low, high);
}

SampleError SampleError::integer_low_above_high(double low, double high) {
  return with_bounds(SampleErrorKind::IntegerLowAboveHigh, low, high);
}

SampleError SampleError::range_too_wide(double low, double high) {
  return with_bounds(SampleErrorKind::RangeTooWide, low, high);
}

// Takes the text by value and moves it in, so a caller passing a temporary pays for no copy.
SampleError SampleError::carried(std::string text) {
  SampleError e;
  e.kind = SampleErrorKind::Carried;
  e.text = std::move(text);
  return e;
}

SampleError SampleError::interrupted() {
  SampleError e;
  e.kind = SampleErrorKind::Interrupted;
  return e;
}

// The kind alone decides which fields are read; the others keep their defaults and never show. For
// instance low_above_high(5, 4) gives "cannot sample Box element with low 5 greater than high 4".
std::string SampleError::message() const {
  using base::format_float_plain;
  switch (kind) {
    case SampleErrorKind::SpecMissing:
      return "space spec is missing";
    case SampleErrorKind::EmptyDiscrete:
      return "cannot sample Discrete space with n=" + std::to_string(n);
    case SampleErrorKind::NonPositiveDimension:
      return "cannot sample MultiDiscrete space with a non-positive dimension";
    case SampleErrorKind::LowAboveHigh:
      return "cannot sample Box element with low " + format_float_plain(low) +
             " greater than high " + format_float_plain(high);
    case SampleErrorKind::IntegerLowAboveHigh:
      return "cannot sample integer Box element with low " + format_float_plain(low) +
             " greater than high " + format_float_plain(high);
    case SampleErrorKind::RangeTooWide:
      return "cannot sample Box element between low " + format_float_plain(low) +
             " and high " + format_float_plain(high) + ": the range exceeds the largest float";
    case SampleErrorKind::Carried:
      return text;
    case SampleErrorKind::Interrupted:
      return "sampling interrupted";
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns inside
  // the switch.
  return text;
}

// The path is the root even when the failing spec was nested in a Dict or Tuple.
ValidationError SampleError::to_validation_error() const {
  return ValidationError{std::string(kRootPath), message()};
}

}  // namespace tavrel::spaces
