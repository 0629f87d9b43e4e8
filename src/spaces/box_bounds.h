// The six forms of a Box's bounds as kept in a space specification record.
//
// Float element types carry their bounds as 64-bit floats (uniform,
// elementwise); bool and integer types keep exact element bytes (typed_*), so
// a Uint64 bound of 2^64-1 or an Int64 bound of 2^63-1 survives unrounded.
#pragma once

#include <variant>
#include <vector>

#include "spaces/bytes.h"

namespace tavrel::spaces {

// No bound on either side. The flag is carried unchanged to the wire and is
// not otherwise read.
struct UnboundedBounds {
  bool flag = true;
  friend bool operator==(const UnboundedBounds&, const UnboundedBounds&) = default;
};

// The same bounds for every element; an infinite side bounds nothing.
struct UniformBounds {
  double low = 0.0;
  double high = 0.0;
  friend bool operator==(const UniformBounds&, const UniformBounds&) = default;
};

// One low and one high per element, C order; an infinite entry bounds nothing.
struct ElementwiseBounds {
  std::vector<double> low;
  std::vector<double> high;
  friend bool operator==(const ElementwiseBounds&, const ElementwiseBounds&) = default;
};

// One element of the spec's dtype per side, little-endian element bytes.
struct TypedUniformBounds {
  Bytes low;
  Bytes high;
  friend bool operator==(const TypedUniformBounds&, const TypedUniformBounds&) = default;
};

// numel elements of the spec's dtype per side, C order.
struct TypedElementwiseBounds {
  Bytes low;
  Bytes high;
  friend bool operator==(const TypedElementwiseBounds&, const TypedElementwiseBounds&) = default;
};

// std::monostate is the absent form, which validation refuses.
using BoxBounds = std::variant<std::monostate, UnboundedBounds, UniformBounds,
                               ElementwiseBounds, TypedUniformBounds,
                               TypedElementwiseBounds>;

}  // namespace tavrel::spaces
