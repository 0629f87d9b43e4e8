/*
 * Walks the tensors once, checking that each starts a whole number of equal strides after the
 * first, then builds one range over the first one's address. The range owns a list of subranges,
 * one per tensor, so all their buffers live as long as it does.
 */
#include "spaces/adjacent_tensors.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tavrel::spaces {

std::optional<base::SharedBytes> adjacent_tensor_bytes(std::span<const Tensor* const> tensors, DType dtype,
                                                       std::span<const std::int64_t> shape) {
  if (tensors.size() < 2) return std::nullopt;
  std::uintptr_t start = 0;
  std::uint64_t stride = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor* tensor = tensors[i];
    if (tensor == nullptr || tensor->dtype() != dtype || !std::ranges::equal(tensor->shape(), shape) ||
        !tensor_is_contiguous(*tensor)) {
      return std::nullopt;
    }
    // Compared as addresses: the tensors may be views of different buffers.
    const auto at = reinterpret_cast<std::uintptr_t>(tensor->storage().bytes().data()) + tensor->byte_offset();
    // The first tensor sets the start and the stride. With 16-byte lanes, lane 2 must begin 32
    // bytes after the start; an earlier address wraps to a huge unsigned difference and is
    // refused.
    if (i == 0) {
      start = at;
      stride = tensor_nbytes(*tensor);
      if (stride == 0) return std::nullopt;
    } else if (at - start != i * stride) {
      return std::nullopt;
    }
  }
  auto owners = std::make_shared<std::vector<base::SharedBytes>>();
  owners->reserve(tensors.size());
  for (const Tensor* tensor : tensors) {
    owners->push_back(tensor->storage().shared_bytes().subrange(tensor->byte_offset(), stride));
  }
  // Read before the call, since `owners` is moved away within it.
  const std::byte* data = owners->front().data();
  return base::SharedBytes(std::move(owners), data, static_cast<std::size_t>(stride * tensors.size()));
}

}  // namespace tavrel::spaces
