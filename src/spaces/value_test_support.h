// Helpers for the tests of value checks and leaves: spec records built
// directly (so tests can also hold specs that validation would refuse),
// tensors from typed element lists, and a structural comparison of values.
// Test code only.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/scalar_codec.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/tensor_gather.h"
#include "spaces/validation_error.h"
#include "spaces/validation_policy.h"
#include "spaces/value_check.h"
#include "spaces/value_tree.h"

namespace tavrel::spaces {

// Readable failure output in place of gtest's byte dumps.
inline void PrintTo(const ValidationError& error, std::ostream* os) {
  *os << '"' << fmt_validation_error(error) << '"';
}
// gtest finds PrintTo by argument-dependent lookup, so these overloads have to stay in the
// namespace of the types they print, not in the testing namespace below.
inline void PrintTo(const ValueCheck& check, std::ostream* os) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators.
  static constexpr const char* kNames[] = {"Valid", "Hard", "Soft"};
  *os << kNames[static_cast<int>(check.kind)];
  // The error is printed only when there is one; a valid result prints just its name.
  if (!check.is_valid()) *os << " \"" << fmt_validation_error(check.error) << '"';
}
inline void PrintTo(const PolicyOutcome& outcome, std::ostream* os) {
  // Follows the same rule: the position in the array must equal the enumerator's value.
  static constexpr const char* kNames[] = {"Pass", "Report", "Reject"};
  *os << kNames[static_cast<int>(outcome.kind)];
  if (outcome.kind != PolicyOutcomeKind::Pass) *os << " \"" << fmt_validation_error(outcome.error) << '"';
}

}  // namespace tavrel::spaces

namespace tavrel::spaces::testing {

using Dims = std::vector<std::int64_t>;

// ---- Spec records ------------------------------------------------------------

inline SpaceSpec box_record(Dims shape, DType dtype, BoxBounds bounds) {
  // Takes any form of bounds, including none, and checks nothing, so tests can build boxes whose
  // bounds do not fit the shape.
  return SpaceSpec{std::move(shape), BoxKind{std::move(bounds)}, dtype};
}
// The admitted values are start up to start + n - 1, so discrete_record(3) means 0, 1 and 2.
inline SpaceSpec discrete_record(std::int64_t n, std::int64_t start = 0) {
  return SpaceSpec{{}, DiscreteKind{n, start}, DType::Int64};
}
// Gives no flag count of its own; the expected number is the product of the dimensions, 6 for {2,
// 3}.
inline SpaceSpec multi_binary_record(Dims shape) {
  return SpaceSpec{std::move(shape), MultiBinaryKind{}, DType::Uint8};
}
inline SpaceSpec multi_discrete_record(std::vector<std::int64_t> nvec) {
  // The length must be read before nvec is moved into the kind on the next line.
  Dims shape{static_cast<std::int64_t>(nvec.size())};
  return SpaceSpec{std::move(shape), MultiDiscreteKind{std::move(nvec), {}}, DType::Int64};
}
inline SpaceSpec text_record(std::string charset, std::int64_t min_length,
                             std::int64_t max_length) {
  return SpaceSpec{{}, TextKind{std::move(charset), min_length, max_length}, DType::Uint8};
}
// Members in the order given, which need not be sorted.
inline SpaceSpec dict_record(std::vector<std::pair<std::string, SpaceSpec>> members) {
  // keys and spaces are parallel lists in which entry i of one belongs to entry i of the other, so
  // both grow together in each step.
  DictKind kind;
  for (auto& [key, spec] : members) {
    kind.keys.push_back(key);
    kind.spaces.push_back(std::move(spec));
  }
  return SpaceSpec{{}, std::move(kind), DType::Unspecified};
}
inline SpaceSpec tuple_record(std::vector<SpaceSpec> members) {
  return SpaceSpec{{}, TupleKind{std::move(members)}, DType::Unspecified};
}
// A spec with no kind set, for testing the error about a missing space type.
inline SpaceSpec kindless_record() { return SpaceSpec{}; }

// Element bytes of one scalar per entry.
inline Bytes element_bytes(std::vector<Scalar> scalars, DType dtype) {
  // Unwraps the result directly, so pass only scalars that the dtype can encode.
  return scalars_to_bytes(scalars, dtype).value();
}

// ---- Tensors -------------------------------------------------------------------

// A C-order tensor holding `values` as `dtype` (each through push_scalar).
inline Tensor tensor_of(std::vector<Scalar> values, Dims shape, DType dtype) {
  // The shape has to account for each value given: {1, 3} takes three, {} takes one and {0} takes
  // none.
  return tensor_from_bytes(element_bytes(std::move(values), dtype), std::move(shape), dtype).value();
}
inline Tensor f32_tensor(std::vector<double> values, Dims shape) {
  std::vector<Scalar> scalars;
  for (double v : values) scalars.push_back(Scalar::from_float(v));
  return tensor_of(std::move(scalars), std::move(shape), DType::Float32);
}
// Rank 1 form, with the shape taken from the number of values.
inline Tensor f32_tensor(std::vector<double> values) {
  // Read before the move, because argument evaluation order is unspecified and values might
  // already be empty when its size is asked for.
  const auto n = static_cast<std::int64_t>(values.size());
  return f32_tensor(std::move(values), Dims{n});
}

// ---- Value comparison ------------------------------------------------------------

// Empty when `a` and `b` are the same value (tensors by dtype, shape and
// C-order bytes, whatever their strides); else where they first differ.
inline std::optional<std::string> value_difference(const ValueTree& a, const ValueTree& b,
                                                   const std::string& path = "$") {
  // Settles the kind first, so that after the switch on a the matching accessor may be
  // dereferenced on b as well.
  if (a.kind() != b.kind()) return path + ": kinds differ";
  switch (a.kind()) {
    case ValueKind::Tensor: {
      const Tensor& x = *a.as_tensor();
      const Tensor& y = *b.as_tensor();
      // Bytes alone are not enough: a [2, 3] and a [3, 2] tensor can hold identical bytes.
      if (x.dtype() != y.dtype() || x.shape() != y.shape()) return path + ": tensor types differ";
      // Brings both tensors into C order, so a transposed view can equal a packed copy. The
      // comparison is bitwise: NaNs with the same bits are equal, while 0.0 and -0.0 differ.
      const ContiguousBytes bx = contiguous_bytes(x);
      const ContiguousBytes by = contiguous_bytes(y);
      if (bx.size() != by.size() || std::memcmp(bx.data(), by.data(), bx.size()) != 0) {
        return path + ": tensor bytes differ";
      }
      return std::nullopt;
    }
    case ValueKind::Discrete:
      if (*a.as_discrete() != *b.as_discrete()) return path + ": discrete differs";
      return std::nullopt;
    case ValueKind::MultiBinary:
      if (*a.as_multi_binary() != *b.as_multi_binary()) return path + ": flags differ";
      return std::nullopt;
    case ValueKind::MultiDiscrete:
      if (*a.as_multi_discrete() != *b.as_multi_discrete()) return path + ": integers differ";
      return std::nullopt;
    case ValueKind::Text:
      if (*a.as_text() != *b.as_text()) return path + ": texts differ";
      return std::nullopt;
    case ValueKind::Dict: {
      const ValueDict& x = *a.as_dict();
      const ValueDict& y = *b.as_dict();
      // The loop below tests only the end of x, so equal sizes are what keep iy from running past
      // the end of y.
      if (x.size() != y.size()) return path + ": dict sizes differ";
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first) return path + ": dict keys differ";
        // Recursion extends the path, so a difference deep inside reads like "$.a[1]: discrete
        // differs", and the first one found ends the walk.
        if (auto d = value_difference(ix->second, iy->second, path + "." + ix->first)) return d;
      }
      return std::nullopt;
    }
    case ValueKind::Tuple: {
      const ValueList& x = *a.as_tuple();
      const ValueList& y = *b.as_tuple();
      // Equal lengths also make y[i] valid for each index of x.
      if (x.size() != y.size()) return path + ": tuple sizes differ";
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (auto d = value_difference(x[i], y[i], path + "[" + std::to_string(i) + "]")) return d;
      }
      return std::nullopt;
    }
  }
  // Reached only if the kind matches no case above; without it the function could end without
  // returning a value.
  return path + ": unknown kind";
}

}  // namespace tavrel::spaces::testing
