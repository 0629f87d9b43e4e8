/*
 * Turns a TensorError into its message text. The message method dispatches on the variant held in
 * value, and the matching Render overload fills a fixed template with that case's fields;
 * fmt_tensor_error gives the same text as a free function.
 */
#include "spaces/tensor_error.h"

#include <fmt/format.h>

namespace tavrel::spaces {
namespace {

// Visitor with one overload for each alternative of TensorError::Case. std::visit must be able to
// call it for every alternative, so a case added to the variant without an overload here does not
// compile.
struct Render {
  std::string operator()(const TensorError::UnspecifiedDtype&) const {
    return "tensor dtype must be specified";
  }
  std::string operator()(const TensorError::NegativeDim& e) const {
    return fmt::format("negative dimension {} in shape", e.dim);
  }
  std::string operator()(const TensorError::NegativeStride& e) const {
    return fmt::format("negative stride {}", e.stride);
  }
  std::string operator()(const TensorError::StrideRankMismatch& e) const {
    return fmt::format("strides rank {} does not match shape rank {}", e.strides, e.shape);
  }
  // The text names actual before expected, the reverse of the field order: expected 12 and actual
  // 10 reads "data is 10 bytes ... exactly 12".
  std::string operator()(const TensorError::ByteLengthMismatch& e) const {
    return fmt::format("data is {} bytes but shape and dtype require exactly {}", e.actual,
                       e.expected);
  }
  std::string operator()(const TensorError::OutOfBounds& e) const {
    return fmt::format("view requires {} bytes at byte offset {} but storage holds {}",
                       e.required, e.byte_offset, e.available);
  }
  std::string operator()(const TensorError::NumelMismatch& e) const {
    return fmt::format("cannot reshape {} elements into {}", e.from, e.to);
  }
  // Cases without fields leave the parameter unnamed and return fixed text.
  std::string operator()(const TensorError::AmbiguousReshape&) const {
    return "reshape shape may contain at most one -1";
  }
  std::string operator()(const TensorError::EmptyStack&) const {
    return "stack requires at least one tensor";
  }
  std::string operator()(const TensorError::StackMismatch& e) const {
    return fmt::format("stack requires uniform dtype and shape; tensor {} differs", e.index);
  }
  std::string operator()(const TensorError::UnstackScalar&) const {
    return "cannot unstack a 0-dimensional tensor";
  }
  std::string operator()(const TensorError::Overflow&) const {
    return "tensor size overflows usize";
  }
};

}  // namespace

std::string TensorError::message() const { return std::visit(Render{}, value); }

std::string fmt_tensor_error(const TensorError& error) { return error.message(); }

}  // namespace tavrel::spaces
