// Spec numbers: readers and messages of the number kinds.
#include "adapters/spec_numbers.h"

#include <limits>
#include <string>

#include "base/float_text.h"

namespace tavrel::adapters {
namespace {

// Writes the value, not the literal: 3.0 appears as "3" in a message. The signed and unsigned
// cases print from their own integer fields, so no digits are lost through a double.
std::string spec_number_text(const base::JsonNumber& n) {
  switch (n.type) {
    case base::JsonType::Int:
      return std::to_string(n.i);
    case base::JsonType::UInt:
      return std::to_string(n.u);
    default:
      return base::format_float_plain(n.f);
  }
}

// `expecting` only changes the failure text; the accepted numbers are the same for both callers.
std::expected<double, base::JsonError> read_any_number(base::JsonSource& src, std::string_view expecting) {
  auto n = base::read_number_expecting(src, expecting);
  if (!n) return std::unexpected(n.error());
  return n->as_double();
}

}  // namespace

std::expected<SpecCount, base::JsonError> read_count(base::JsonSource& src) {
  auto n = base::read_number_expecting(src, "a non-negative integer");
  if (!n) return std::unexpected(n.error());
  // Only the unsigned type passes. A literal such as 3.0 or 1e2 arrives as a float and is refused
  // although its value is whole, and -1 arrives as a signed integer.
  if (n->type != base::JsonType::UInt) {
    return std::unexpected(src.error("must be a non-negative integer, got " + spec_number_text(*n)));
  }
  // Compared while still 64 bits wide; narrowing first would let 4294967297 wrap to 1 and pass.
  if (n->u > MAX_SPEC_COUNT) {
    return std::unexpected(src.error("must be a non-negative integer no larger than " +
                                     std::to_string(MAX_SPEC_COUNT) + ", got " + std::to_string(n->u)));
  }
  return static_cast<SpecCount>(n->u);
}

std::expected<SpecCount, base::JsonError> read_bounded_count(base::JsonSource& src, std::string_view field,
                                                             SpecCount n) {
  auto count = read_count(src);
  // A failure of read_count goes out unchanged, so for a limit of 64 the value 16777217 reports
  // the general count limit, while 65 reports the field's own range.
  if (!count) return count;
  if (*count < 1 || *count > n) {
    return std::unexpected(src.error(std::string(field) + " must be between 1 and " + std::to_string(n) +
                                     ", got " + std::to_string(*count)));
  }
  return count;
}

std::expected<double, base::JsonError> read_spec_number(base::JsonSource& src) {
  return read_any_number(src, "a number");
}

std::expected<double, base::JsonError> read_plain_float(base::JsonSource& src) {
  return read_any_number(src, "f64");
}

std::expected<std::uint8_t, base::JsonError> read_byte(base::JsonSource& src) {
  auto n = base::read_number_expecting(src, "u8");
  if (!n) return std::unexpected(n.error());
  // Splits two kinds of failure: 1.5 is the wrong type, while 256 and -1 are integers with an
  // invalid value.
  if (!n->is_integer()) {
    return std::unexpected(src.error(base::json_invalid_type(n->found(), "u8")));
  }
  // A signed integer here is negative, so it is refused by type before the unsigned field is
  // compared.
  if (n->type == base::JsonType::Int || n->u > 255) {
    return std::unexpected(src.error(base::json_invalid_value(n->found(), "u8")));
  }
  return static_cast<std::uint8_t>(n->u);
}

std::expected<std::int64_t, base::JsonError> read_whole_number(base::JsonSource& src) {
  auto n = base::read_number_expecting(src, "a whole number");
  if (!n) return std::unexpected(n.error());
  if (n->type == base::JsonType::Int) return n->i;
  if (n->type == base::JsonType::Float) {
    return std::unexpected(src.error("a whole number, got " + spec_number_text(*n)));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Must precede the cast below: 9223372036854775808 fits the unsigned type but would turn
  // negative as a signed one.
  if (n->u > kMax) {
    return std::unexpected(src.error("a whole number no larger than " + std::to_string(kMax) + ", got " +
                                     std::to_string(n->u)));
  }
  return static_cast<std::int64_t>(n->u);
}

std::expected<SpecRange, base::JsonError> read_range(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  // Peeking first lets another type fail with the range wording rather than a generic array
  // message.
  if (*token != base::JsonToken::Array) {
    return std::unexpected(src.invalid_type("a range, a pair of numbers [min, max]"));
  }
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  double bounds[2] = {0.0, 0.0};
  std::size_t count = 0;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Only the first two elements are parsed as numbers, which also keeps the writes inside
    // bounds. Later ones are skipped whatever their type, but still counted, so [1, 2, "x"]
    // reports a length of 3 rather than a type fault.
    if (count < 2) {
      auto x = read_spec_number(src);
      if (!x) return std::unexpected(x.error());
      bounds[count] = *x;
    } else if (auto r = src.skip_value(); !r) {
      return std::unexpected(r.error());
    }
    ++count;
  }
  // Checked once the array is consumed, so the failure is located at the array and not at one of
  // its elements.
  if (count != 2) {
    return std::unexpected(src.error("range must be a pair of numbers [min, max], got " + std::to_string(count)));
  }
  // Equal ends are allowed: [1, 1] is a valid range.
  if (bounds[0] > bounds[1]) {
    return std::unexpected(src.error("range [min, max] must have min <= max, got [" +
                                     base::format_float_plain(bounds[0]) + ", " +
                                     base::format_float_plain(bounds[1]) + "]"));
  }
  return SpecRange{bounds[0], bounds[1]};
}

std::expected<Normalize, base::JsonError> read_normalize(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::Bool) {
    auto b = src.read_bool();
    if (!b) return std::unexpected(b.error());
    return Normalize{*b, std::nullopt};
  }
  if (*token == base::JsonToken::Array) {
    auto range = read_range(src);
    if (!range) return std::unexpected(range.error());
    // Giving a range also switches normalizing on; a plain true leaves the range empty.
    return Normalize{true, *range};
  }
  return std::unexpected(src.invalid_type("a bool or a normalize range [min, max]"));
}

std::expected<ReshapeDims, base::JsonError> read_reshape_dims(base::JsonSource& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  // An empty array passes this and every later check, and returns an empty list.
  if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type("a sequence"));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  ReshapeDims dims;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto d = read_whole_number(src);
    if (!d) return std::unexpected(d.error());
    dims.push_back(*d);
  }
  bool inferred = false;
  // Values are checked only after the whole list is read: [-3, 1.5] fails on 1.5, not on -3. Among
  // value faults the first in list order wins, so [-1, -1, -3] reports the repeated -1.
  for (std::int64_t d : dims) {
    if (d < -1) {
      return std::unexpected(
          src.error("a reshape dimension is -1 (infer) or a non-negative size, got " + std::to_string(d)));
    }
    if (d == -1) {
      if (inferred) return std::unexpected(src.error("reshape allows at most one -1 (infer) dimension"));
      inferred = true;
    }
  }
  return dims;
}

}  // namespace tavrel::adapters
