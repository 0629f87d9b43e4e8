// Scalar: one element value (Bool, Int or Float), the unit in which bounds,
// discrete values and sampled numbers move between the element codecs and
// the rest of the subsystem.
//
// An Int holds 64 bits. For every integer DType except Uint64 they are read as
// a signed integer; for Uint64 as an unsigned one, so values of 2^63 and above
// keep their bit pattern. The reading is always decided by the DType passed
// alongside, never stored in the scalar.
#pragma once

#include <bit>
#include <cstdint>

namespace tavrel::spaces {

enum class ScalarKind : std::uint8_t { Bool, Int, Float };

class Scalar {
 public:
  // Int 0.
  constexpr Scalar() = default;

  static constexpr Scalar from_bool(bool value) {
    Scalar s;
    s.kind_ = ScalarKind::Bool;
    s.bits_ = value ? 1 : 0;
    return s;
  }
  static constexpr Scalar from_int(std::int64_t value) {
    Scalar s;
    s.kind_ = ScalarKind::Int;
    s.bits_ = static_cast<std::uint64_t>(value);
    return s;
  }
  // An Int carrying the unsigned value's bits (the Uint64 reading).
  static constexpr Scalar from_uint(std::uint64_t value) {
    Scalar s;
    s.kind_ = ScalarKind::Int;
    s.bits_ = value;
    return s;
  }
  static constexpr Scalar from_float(double value) {
    Scalar s;
    s.kind_ = ScalarKind::Float;
    s.bits_ = std::bit_cast<std::uint64_t>(value);
    return s;
  }

  constexpr ScalarKind kind() const { return kind_; }
  constexpr bool is_bool() const { return kind_ == ScalarKind::Bool; }
  constexpr bool is_int() const { return kind_ == ScalarKind::Int; }
  constexpr bool is_float() const { return kind_ == ScalarKind::Float; }

  // Payload accessors; each is meaningful only for its own kind.
  constexpr bool as_bool() const { return bits_ != 0; }
  constexpr std::int64_t as_int() const { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t as_uint() const { return bits_; }
  constexpr double as_float() const { return std::bit_cast<double>(bits_); }

  // Same kind and same payload bits: a NaN equals the identical NaN, and
  // -0.0 differs from 0.0. Numeric ordering is compare_scalars.
  friend constexpr bool operator==(const Scalar&, const Scalar&) = default;

 private:
  ScalarKind kind_ = ScalarKind::Int;
  std::uint64_t bits_ = 0;
};

}  // namespace tavrel::spaces
