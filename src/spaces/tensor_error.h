// TensorError: why a tensor could not be built, reshaped, stacked or
// unstacked. Each case carries the numbers its one message template names.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tavrel::spaces {

struct TensorError {
  // "tensor dtype must be specified"
  struct UnspecifiedDtype {
    friend bool operator==(const UnspecifiedDtype&, const UnspecifiedDtype&) = default;
  };
  // "negative dimension {dim} in shape"
  struct NegativeDim {
    std::int64_t dim = 0;
    friend bool operator==(const NegativeDim&, const NegativeDim&) = default;
  };
  // "negative stride {stride}"
  struct NegativeStride {
    std::int64_t stride = 0;
    friend bool operator==(const NegativeStride&, const NegativeStride&) = default;
  };
  // "strides rank {strides} does not match shape rank {shape}"
  struct StrideRankMismatch {
    std::uint64_t strides = 0;
    std::uint64_t shape = 0;
    friend bool operator==(const StrideRankMismatch&, const StrideRankMismatch&) = default;
  };
  // "data is {actual} bytes but shape and dtype require exactly {expected}"
  struct ByteLengthMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const ByteLengthMismatch&, const ByteLengthMismatch&) = default;
  };
  // "view requires {required} bytes at byte offset {byte_offset} but storage
  // holds {available}"
  struct OutOfBounds {
    std::uint64_t required = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t available = 0;
    friend bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
  };
  // "cannot reshape {from} elements into {to}"
  struct NumelMismatch {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const NumelMismatch&, const NumelMismatch&) = default;
  };
  // "reshape shape may contain at most one -1"
  struct AmbiguousReshape {
    friend bool operator==(const AmbiguousReshape&, const AmbiguousReshape&) = default;
  };
  // "stack requires at least one tensor"
  struct EmptyStack {
    friend bool operator==(const EmptyStack&, const EmptyStack&) = default;
  };
  // "stack requires uniform dtype and shape; tensor {index} differs"
  struct StackMismatch {
    std::uint64_t index = 0;
    friend bool operator==(const StackMismatch&, const StackMismatch&) = default;
  };
  // "cannot unstack a 0-dimensional tensor"
  struct UnstackScalar {
    friend bool operator==(const UnstackScalar&, const UnstackScalar&) = default;
  };
  // "tensor size overflows usize"
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  using Case = std::variant<UnspecifiedDtype, NegativeDim, NegativeStride,
                            StrideRankMismatch, ByteLengthMismatch, OutOfBounds,
                            NumelMismatch, AmbiguousReshape, EmptyStack,
                            StackMismatch, UnstackScalar, Overflow>;

  Case value;

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value);
  }

  // The case's template filled with its fields.
  std::string message() const;

  friend bool operator==(const TensorError&, const TensorError&) = default;
};

// Same text as TensorError::message().
std::string fmt_tensor_error(const TensorError& error);

}  // namespace tavrel::spaces
