// Gathering a tensor's elements into C order, and the byte views and aligned
// storages built from that.
//
// The order is the odometer order: the last index moves fastest. Runs of
// trailing axes that already lie in C order are copied in one piece, which
// gives the same bytes as element-by-element copying, only faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "spaces/storage.h"
#include "spaces/tensor.h"

namespace tavrel::spaces {

// Writes the tensor's elements in C order into `out`, which must hold
// exactly tensor_nbytes(tensor) bytes.
void gather_elements(const Tensor& tensor, std::span<std::byte> out);

// A tensor's bytes in C order: either borrowed from the tensor's storage
// (valid while the storage lives) or an owned, freshly gathered buffer.
class ContiguousBytes {
 public:
  static ContiguousBytes borrowed(std::span<const std::byte> view);
  static ContiguousBytes gathered(std::unique_ptr<std::byte[]> owned, std::size_t size);

  std::span<const std::byte> span() const { return view_; }
  const std::byte* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  // True when no bytes were copied.
  bool is_borrowed() const { return owned_ == nullptr; }

 private:
  ContiguousBytes() = default;

  std::unique_ptr<std::byte[]> owned_;
  std::span<const std::byte> view_;
};

// The tensor's tensor_nbytes bytes in C order. A contiguous tensor gives a
// borrowed view of its storage from byte_offset (no copy, constant time);
// any other tensor gives a newly gathered buffer.
ContiguousBytes contiguous_bytes(const Tensor& tensor);

// A new Aligned storage of `nbytes` bytes holding the C-order gather of
// `tensor`; `nbytes` must be tensor_nbytes(tensor).
Storage storage_gather_aligned(const Tensor& tensor, std::uint64_t nbytes);

// A new Aligned storage of `nbytes` bytes holding the contiguous bytes of
// each tensor, one after the other; `nbytes` must be the sum of their
// tensor_nbytes.
Storage storage_concat_aligned(std::span<const Tensor> tensors, std::uint64_t nbytes);

}  // namespace tavrel::spaces
