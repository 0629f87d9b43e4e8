// Conversion of box_spec's bounds argument into the record's bounds form.
#include "spaces/box_bounds_input.h"

#include <bit>
#include <span>
#include <utility>

#include "spaces/scalar.h"
#include "spaces/scalar_codec.h"

namespace tavrel::spaces {
namespace {

// Every value is checked before any is encoded, so the error is that of the first value out of
// range.
std::expected<Bytes, ScalarError> encode_ints(std::span<const std::int64_t> values, DType dtype) {
  for (std::int64_t v : values) {
    if (auto ok = check_int_range(v, dtype); !ok) return std::unexpected(ok.error());
  }
  return ints_to_bytes(values, dtype);
}

// The dtype decides how the word is read: 4607182418800017408 is that very number for Uint64, but
// the bit pattern of 1.0 for Float32. Only the integer reading is range-checked here.
std::expected<Bytes, ScalarError> encode_word(std::uint64_t word, DType dtype) {
  if (is_float_dtype(dtype)) {
    const Scalar s = Scalar::from_float(std::bit_cast<double>(word));
    return scalars_to_bytes(std::span(&s, 1), dtype);
  }
  if (auto ok = check_uint_range(word, dtype); !ok) return std::unexpected(ok.error());
  const Scalar s = Scalar::from_uint(word);
  return scalars_to_bytes(std::span(&s, 1), dtype);
}

// Calls `encode` with true for the low side, then with false for the high side. A low that fails
// returns at once, so its error wins when both are bad. `elementwise` only picks the record form;
// it does not change the encoding.
template <class Encode>
std::expected<BoxBounds, ScalarError> encode_pair(Encode&& encode, bool elementwise) {
  auto low = encode(true);
  if (!low) return std::unexpected(low.error());
  auto high = encode(false);
  if (!high) return std::unexpected(high.error());
  if (elementwise) return TypedElementwiseBounds{std::move(*low), std::move(*high)};
  return TypedUniformBounds{std::move(*low), std::move(*high)};
}

// One overload per input form. The record forms pass through without a look at `dtype`; the
// integer and word forms are encoded with it.
struct Resolver {
  DType dtype;

  std::expected<BoxBounds, ScalarError> operator()(UnboundedBounds b) const { return b; }
  std::expected<BoxBounds, ScalarError> operator()(UniformBounds b) const { return b; }
  // Taken by non-const reference so that the vectors can be moved out instead of copied.
  std::expected<BoxBounds, ScalarError> operator()(ElementwiseBounds& b) const {
    return std::move(b);
  }
  std::expected<BoxBounds, ScalarError> operator()(TypedUniformBounds& b) const {
    return std::move(b);
  }
  std::expected<BoxBounds, ScalarError> operator()(TypedElementwiseBounds& b) const {
    return std::move(b);
  }
  std::expected<BoxBounds, ScalarError> operator()(const IntUniformBounds& b) const {
    // Views the single member as a span of one, so uniform and per-element integers share one
    // encoder.
    return encode_pair(
        [&](bool low) { return encode_ints(std::span(low ? &b.low : &b.high, 1), dtype); },
        false);
  }
  std::expected<BoxBounds, ScalarError> operator()(const IntElementwiseBounds& b) const {
    return encode_pair([&](bool low) { return encode_ints(low ? b.low : b.high, dtype); }, true);
  }
  std::expected<BoxBounds, ScalarError> operator()(const NumberUniformBounds& b) const {
    return encode_pair([&](bool low) { return encode_word(low ? b.low : b.high, dtype); }, false);
  }
};

}  // namespace

std::expected<BoxBounds, ScalarError> resolve_box_bounds(BoxBoundsInput input, DType dtype) {
  // `input` is this function's own copy, so the overloads may empty it. It is visited as an lvalue
  // because the moving overloads take non-const references, which an rvalue would not bind to.
  return std::visit(Resolver{dtype}, input);
}

}  // namespace tavrel::spaces
