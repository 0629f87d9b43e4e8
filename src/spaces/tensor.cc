/*
 * Builds tensors from a storage or from raw bytes and answers questions about their size and
 * layout. The three whole-buffer constructors first demand an exact byte count through
 * check_whole_buffer, then wrap the bytes in a Storage and hand it to tensor_new, which makes the
 * final bounds check. Size arithmetic on unchecked input goes through overflow-checking helpers,
 * and failures come back as a TensorError. Once a tensor exists, numel and tensor_nbytes rely on
 * those checks and multiply plainly.
 */
#include "spaces/tensor.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "spaces/tensor_size_math.h"

namespace tavrel::spaces {
namespace {

std::unexpected<TensorError> overflow() {
  return std::unexpected(TensorError{TensorError::Overflow{}});
}

// A dtype whose element size is 0 is refused as well, so the size calculations that follow work
// with a non-zero element size.
bool is_specified(DType dtype) {
  return dtype != DType::Unspecified && element_size(dtype) != 0;
}

// The checks shared by the three whole-buffer constructors.
std::expected<void, TensorError> check_whole_buffer(std::size_t offered,
                                                    std::span<const std::int64_t> shape,
                                                    DType dtype) {
  if (!is_specified(dtype)) return std::unexpected(TensorError{TensorError::UnspecifiedDtype{}});
  // The sign check comes before the product so that a negative dimension is reported as such and
  // does not enter the size calculation.
  if (auto ok = check_dims_non_negative(shape); !ok) return std::unexpected(ok.error());
  auto count = checked_product(shape);
  if (!count) return std::unexpected(count.error());
  auto size = checked_mul(*count, element_size(dtype));
  if (!size) return overflow();
  // The match must be exact: shape [2, 3] with 4-byte elements needs 24 bytes, and 23 or 25 are
  // both refused.
  if (*size != offered) {
    return std::unexpected(TensorError{TensorError::ByteLengthMismatch{*size, offered}});
  }
  return {};
}

// Bytes from the first to one past the last element the view can touch.
std::expected<std::uint64_t, TensorError> view_span(
    std::uint64_t count, std::span<const std::int64_t> shape,
    const std::optional<std::vector<std::int64_t>>& strides, std::uint64_t elem) {
  // This return also protects the loop below, where a dimension of 0 would give shape[j] - 1 = -1
  // and turn into a huge unsigned value.
  if (count == 0) return 0;
  // numel * element_size must fit even for strided views (a stride-0
  // broadcast touches few bytes but gathers to the full size).
  auto nbytes = checked_mul(count, elem);
  if (!nbytes) return overflow();
  if (!strides) return *nbytes;
  std::uint64_t last = 0;
  for (std::size_t j = 0; j < shape.size(); ++j) {
    // Strides are non-negative, so the farthest element has the last index on each axis. Shape [2,
    // 3] with strides [3, 1] gives 1*3 + 2*1 = 5, hence 6 elements, or 24 bytes at 4 bytes each.
    // With strides [0, 1] the farthest is 2 and the span only 12 bytes.
    auto term = checked_mul(static_cast<std::uint64_t>(shape[j] - 1),
                            static_cast<std::uint64_t>((*strides)[j]));
    if (!term) return overflow();
    auto sum = checked_add(last, *term);
    if (!sum) return overflow();
    last = *sum;
  }
  auto elements = checked_add(last, 1);
  if (!elements) return overflow();
  auto span = checked_mul(*elements, elem);
  if (!span) return overflow();
  return *span;
}

}  // namespace

std::expected<Tensor, TensorError> tensor_new(Storage storage, DType dtype,
                                              std::vector<std::int64_t> shape,
                                              std::optional<std::vector<std::int64_t>> strides,
                                              std::uint64_t byte_offset) {
  if (!is_specified(dtype)) return std::unexpected(TensorError{TensorError::UnspecifiedDtype{}});
  if (strides) {
    // The ranks must agree before view_span runs, because it indexes the strides by the axes of
    // the shape.
    if (strides->size() != shape.size()) {
      return std::unexpected(
          TensorError{TensorError::StrideRankMismatch{strides->size(), shape.size()}});
    }
    for (std::int64_t stride : *strides) {
      if (stride < 0) return std::unexpected(TensorError{TensorError::NegativeStride{stride}});
    }
  }
  if (auto ok = check_dims_non_negative(shape); !ok) return std::unexpected(ok.error());
  auto count = checked_product(shape);
  if (!count) return std::unexpected(count.error());
  auto required = view_span(*count, shape, strides, element_size(dtype));
  if (!required) return std::unexpected(required.error());

  const std::uint64_t available = storage.bytes().size();
  // Comparing the offset first keeps the subtraction from wrapping, and subtracting avoids a sum
  // of offset and span that could overflow. With 10 bytes available, offset 4 and 8 required, 6
  // bytes remain and the view is refused.
  if (byte_offset > available || available - byte_offset < *required) {
    return std::unexpected(
        TensorError{TensorError::OutOfBounds{*required, byte_offset, available}});
  }
  // The arguments are moved only here, after the last check has read them.
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), byte_offset);
}

std::expected<Tensor, TensorError> tensor_from_bytes(std::span<const std::byte> bytes,
                                                     std::vector<std::int64_t> shape,
                                                     DType dtype) {
  // tensor_new would accept a buffer larger than the view needs, so the exact length has to be
  // checked here, before any bytes are copied.
  if (auto ok = check_whole_buffer(bytes.size(), shape, dtype); !ok) {
    return std::unexpected(ok.error());
  }
  return tensor_new(storage_copy_aligned(bytes), dtype, std::move(shape), std::nullopt, 0);
}

std::expected<Tensor, TensorError> tensor_from_vec(std::vector<std::byte>&& bytes,
                                                   std::vector<std::int64_t> shape,
                                                   DType dtype) {
  // Take the vector over first so that it is released on every path.
  std::vector<std::byte> owned = std::move(bytes);
  // The length comes from owned, since bytes has already been moved from.
  if (auto ok = check_whole_buffer(owned.size(), shape, dtype); !ok) {
    return std::unexpected(ok.error());
  }
  return tensor_new(Storage::adopt(std::move(owned)), dtype, std::move(shape), std::nullopt, 0);
}

std::expected<Tensor, TensorError> tensor_from_shared(base::SharedBytes bytes,
                                                      std::vector<std::int64_t> shape,
                                                      DType dtype) {
  if (auto ok = check_whole_buffer(bytes.size(), shape, dtype); !ok) {
    return std::unexpected(ok.error());
  }
  return tensor_new(Storage::adopt(std::move(bytes)), dtype, std::move(shape), std::nullopt, 0);
}

std::uint64_t numel(const Tensor& tensor) {
  std::uint64_t product = 1;
  // The plain product cannot wrap for a built tensor because tensor_new has already checked it for
  // the same shape. Rank 0 skips the loop and leaves 1, the single element of a scalar.
  for (std::int64_t dim : tensor.shape()) product *= static_cast<std::uint64_t>(dim);
  return product;
}

std::uint64_t tensor_nbytes(const Tensor& tensor) {
  return numel(tensor) * element_size(tensor.dtype());
}

std::expected<std::vector<std::int64_t>, TensorError> contiguous_strides(
    std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t stride = 1;
  // Walks from the last axis to the first, storing each stride before growing it: shape [2, 3, 4]
  // gives [12, 4, 1].
  for (std::size_t j = shape.size(); j-- > 0;) {
    strides[j] = stride;
    // The first dimension is never multiplied in, as no stride depends on it, so a large outer
    // axis alone cannot cause an overflow.
    if (j > 0 && __builtin_mul_overflow(stride, shape[j], &stride)) return overflow();
  }
  return strides;
}

std::expected<std::vector<std::int64_t>, TensorError> tensor_strides(const Tensor& tensor) {
  if (tensor.strides()) return *tensor.strides();
  return contiguous_strides(tensor.shape());
}

bool tensor_is_contiguous(const Tensor& tensor) {
  if (!tensor.strides()) return true;
  const auto& shape = tensor.shape();
  const auto& strides = *tensor.strides();
  std::int64_t expected = 1;
  // An empty view may have trailing axes whose product leaves 64 bits; no
  // stride can match that, so only a size-0 axis further out can say true.
  bool beyond_range = false;
  for (std::size_t j = shape.size(); j-- > 0;) {
    // An axis of size 1 has only index 0, so its stride never moves the position. Shape [2, 1, 3]
    // with strides [3, 99, 1] is therefore still contiguous.
    if (shape[j] == 1) continue;
    if (shape[j] == 0) return true;
    // The flag is tested first because expected holds a wrapped value after an overflow, and a
    // stride could match it by chance.
    if (beyond_range || strides[j] != expected) return false;
    if (__builtin_mul_overflow(expected, shape[j], &expected)) beyond_range = true;
  }
  return true;
}

std::string debug_render(const Tensor& tensor) {
  // Explicit strides are shown even when they equal the C-order ones, so the text tells the two
  // forms apart.
  std::string strides = tensor.strides()
                            ? fmt::format("Some([{}])", fmt::join(*tensor.strides(), ", "))
                            : std::string("None");
  return fmt::format("Tensor {{ storage: {}, dtype: {}, shape: [{}], strides: {}, "
                     "byte_offset: {} }}",
                     debug_render(tensor.storage()), dtype_variant_name(tensor.dtype()),
                     fmt::join(tensor.shape(), ", "), strides, tensor.byte_offset());
}

}  // namespace tavrel::spaces
