/*
 * Checks a DLPack descriptor field by field and copies its elements into a new C-ordered tensor.
 * Sizes are computed with overflow checks before any memory is allocated or read. A source already
 * in C order is then copied in one block, while other strides are first checked for reach and then
 * walked one element at a time. Failures come back as text, and no Python call is made here.
 */
#include "python/tensor/dlpack_import.h"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <vector>

#include "spaces/tensor_error.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kDlpackOverflowText = "DLPack tensor size overflows 64 bits";

std::unexpected<std::string> import_failure(std::string text) { return std::unexpected(std::move(text)); }

// A tensor error as its ValueError text.
std::expected<spaces::Tensor, std::string> with_text(std::expected<spaces::Tensor, spaces::TensorError> built) {
  if (built) return std::move(*built);
  return import_failure(fmt_tensor_error(built.error()));
}

// Lowest and highest element offset that the strides reach, in elements;
// false when a product or sum leaves 64 signed bits.
bool stride_extent(std::span<const std::int64_t> shape, const std::int64_t* strides, std::int64_t& low,
                   std::int64_t& high) {
  // Both start at 0, the offset of the first element, so low ends at or below 0 and high at or
  // above it.
  low = 0;
  high = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    std::int64_t reach = 0;
    // Needs every dimension to be at least 1; import_dltensor returns early for tensors without
    // elements. Shape {3} with stride -2 reaches 2 * -2 = -4, so low is -4 and high stays 0.
    if (__builtin_mul_overflow(shape[d] - 1, strides[d], &reach)) return false;
    std::int64_t& end = reach < 0 ? low : high;
    if (__builtin_add_overflow(end, reach, &end)) return false;
  }
  return true;
}

// Copies the elements in C order (last index fastest) from `base`, element
// (i0..ik) being at base + item * sum(i_j * stride_j).
void gather_strided(const std::byte* base, std::size_t item, std::span<const std::int64_t> shape,
                    const std::int64_t* strides, std::byte* out, std::uint64_t count) {
  // Works like an odometer: `index` holds the current position and `offset` its distance from
  // `base` in elements, updated in steps rather than recomputed.
  std::vector<std::int64_t> index(shape.size(), 0);
  std::int64_t offset = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    std::memcpy(out, base + offset * static_cast<std::int64_t>(item), item);
    out += item;
    // Steps the last index and carries leftwards. With shape {2, 3} and strides {1, 2} the offsets
    // run 0, 2, 4; then the last index wraps, taking 4 back off, and the first adds 1, giving 1,
    // 3, 5. At rank 0 the loop has nothing to step.
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) {
        offset += strides[d];
        break;
      }
      // Undoes the shape[d] - 1 steps this dimension has taken, before the carry moves to the next
      // one on the left.
      offset -= strides[d] * (shape[d] - 1);
      index[d] = 0;
    }
  }
}

}  // namespace

spaces::DType dtype_from_dlpack(DLDataType type) {
  using spaces::DType;
  // A lane count above 1 means a vector per element, which a DType cannot express.
  if (type.lanes != 1) return DType::Invalid;
  switch (type.code) {
    case kDLBool:
      return type.bits == 8 ? DType::Bool : DType::Invalid;
    case kDLUInt:
      switch (type.bits) {
        case 8: return DType::Uint8;
        case 16: return DType::Uint16;
        case 32: return DType::Uint32;
        case 64: return DType::Uint64;
        default: return DType::Invalid;
      }
    case kDLInt:
      switch (type.bits) {
        case 8: return DType::Int8;
        case 16: return DType::Int16;
        case 32: return DType::Int32;
        case 64: return DType::Int64;
        default: return DType::Invalid;
      }
    case kDLFloat:
      switch (type.bits) {
        case 16: return DType::Float16;
        case 32: return DType::Float32;
        case 64: return DType::Float64;
        default: return DType::Invalid;
      }
    // A bfloat of 16 bits ends here too: it has the width of Float16 but a different bit layout.
    default:
      return DType::Invalid;
  }
}

DLDataType dlpack_from_dtype(spaces::DType dtype) {
  using spaces::DType;
  // The widest element is 8 bytes, so the result is at most 64 and fits the 8-bit field.
  const auto bits = static_cast<std::uint8_t>(spaces::element_size(dtype) * 8);
  switch (dtype) {
    case DType::Bool: return {kDLBool, 8, 1};
    case DType::Uint8: case DType::Uint16: case DType::Uint32: case DType::Uint64: return {kDLUInt, bits, 1};
    case DType::Int8: case DType::Int16: case DType::Int32: case DType::Int64: return {kDLInt, bits, 1};
    // The floating types share this branch, told apart by `bits`.
    default: return {kDLFloat, bits, 1};
  }
}

std::expected<spaces::Tensor, std::string> import_dltensor(const DLTensor& source) {
  if (source.device.device_type != kDLCPU) {
    return import_failure(
        fmt::format("only CPU DLPack tensors are supported, got device type {}", source.device.device_type));
  }
  const spaces::DType dtype = dtype_from_dlpack(source.dtype);
  if (dtype == spaces::DType::Invalid) {
    return import_failure(fmt::format("unsupported DLPack dtype (code={}, bits={}, lanes={})", source.dtype.code,
                                      source.dtype.bits, source.dtype.lanes));
  }
  if (source.ndim < 0) return import_failure("DLPack tensor has negative ndim");
  if (source.ndim > 0 && source.shape == nullptr) return import_failure("DLPack tensor has a null shape");
  // At rank 0 the shape pointer may be null; the range is then empty and the vector too.
  std::vector<std::int64_t> shape(source.shape, source.shape + source.ndim);
  // Starts at 1 because a rank 0 tensor holds one element.
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    // Must come before the cast below, which would turn -3 into a huge unsigned number.
    if (dim < 0) return import_failure("DLPack tensor has a negative dimension");
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dim), &count)) {
      return import_failure(std::string(kDlpackOverflowText));
    }
  }
  const std::size_t item = spaces::element_size(dtype);
  std::uint64_t nbytes = 0;
  if (__builtin_mul_overflow(count, item, &nbytes)) return import_failure(std::string(kDlpackOverflowText));
  // Returns before data, byte_offset and strides are looked at, so a producer may leave data null
  // for an empty tensor.
  if (count == 0) return with_text(spaces::tensor_from_bytes({}, std::move(shape), dtype));
  if (source.data == nullptr) return import_failure("DLPack tensor has null data");
  const std::byte* base = static_cast<const std::byte*>(source.data) + source.byte_offset;

  bool c_order = source.strides == nullptr;
  if (!c_order) {
    auto expected = spaces::contiguous_strides(shape);
    // The comparison is exact. Shape {1, 3} with strides {99, 1} therefore goes to the gather,
    // which gives the same elements since a dimension of 1 is never stepped.
    c_order = expected && std::equal(expected->begin(), expected->end(), source.strides);
  }
  if (c_order) {
    return with_text(spaces::tensor_from_bytes({base, static_cast<std::size_t>(nbytes)}, std::move(shape), dtype));
  }
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t low_bytes = 0;
  std::int64_t high_bytes = 0;
  // The descriptor carries no buffer length, so the offsets can be checked for overflow only. This
  // runs before the gather, whose own arithmetic is unchecked; the SIZE_MAX test matters where
  // size_t is narrower than 64 bits.
  if (!stride_extent(shape, source.strides, low, high) ||
      __builtin_mul_overflow(low, static_cast<std::int64_t>(item), &low_bytes) ||
      __builtin_mul_overflow(high, static_cast<std::int64_t>(item), &high_bytes) || nbytes > SIZE_MAX) {
    return import_failure(std::string(kDlpackOverflowText));
  }
  std::vector<std::byte> gathered(static_cast<std::size_t>(nbytes));
  gather_strided(base, item, shape, source.strides, gathered.data(), count);
  return with_text(spaces::tensor_from_vec(std::move(gathered), std::move(shape), dtype));
}

}  // namespace tavrel::python
