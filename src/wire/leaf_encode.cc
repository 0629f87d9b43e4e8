// Leaf encoding: lanes' leaf values into fixed and text slabs.
#include "wire/leaf_encode.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "spaces/adjacent_tensors.h"
#include "spaces/dtype.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor_gather.h"
#include "wire/leaf_layout.h"
#include "wire/leaf_scalars.h"

namespace tavrel::wire {
namespace {

using spaces::SpaceSpec;
using spaces::Tensor;
using spaces::ValueTree;

// A buffer whose bytes are about to be overwritten in full: allocated
// without zero-filling, so every slab byte is written exactly once.
struct SlabBuffer {
  explicit SlabBuffer(std::size_t size)
      : owner(size == 0 ? nullptr : new std::byte[size]), size(size) {}
  std::byte* data() const { return owner.get(); }
  base::SharedBytes share() const {
    if (size == 0) return {};
    return base::SharedBytes(owner, owner.get(), size);
  }
  std::shared_ptr<std::byte[]> owner;
  std::size_t size;
};

std::expected<void, ProtocolError> check_box_match(const Tensor& tensor, const SpaceSpec& leaf) {
  if (tensor.dtype() == leaf.dtype && tensor.shape() == leaf.shape) return {};
  return std::unexpected(ProtocolError::encode(fmt::format(
      "box leaf {}{} does not match spec {}{}", spaces::dtype_variant_name(tensor.dtype()),
      shape_text(tensor.shape()), spaces::dtype_variant_name(leaf.dtype), shape_text(leaf.shape))));
}

std::expected<void, ProtocolError> check_int(std::int64_t value, spaces::DType dtype) {
  auto range = spaces::check_int_range(value, dtype);
  if (!range) return std::unexpected(ProtocolError::out_of_range(range.error().message()));
  return {};
}

std::expected<base::SharedBytes, ProtocolError> encoded_ints(std::span<const std::int64_t> values,
                                                             spaces::DType dtype) {
  for (std::int64_t v : values) {
    if (auto ok = check_int(v, dtype); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto bytes = encode_scalar_ints(values, dtype);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base::SharedBytes::from_vector(std::move(*bytes));
}

ProtocolError stride_mismatch(std::size_t lane, std::size_t got, std::uint64_t stride) {
  return ProtocolError::length_mismatch(
      fmt::format("batch lane {} leaf: got {} bytes, expected stride {}", lane, got, stride));
}

// Writes one lane's bytes into `dst` (exactly `stride` bytes). Box tensors
// and flag lists go straight from the value into the slab; the rest is
// converted by encode_leaf first.
std::expected<void, ProtocolError> write_lane(const ValueTree& value, const SpaceSpec& leaf,
                                              std::size_t lane, std::uint64_t stride,
                                              std::byte* dst) {
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr) {
    if (const Tensor* tensor = value.as_tensor()) {
      if (auto ok = check_box_match(*tensor, leaf); !ok) return ok;
      // A matching tensor has exactly stride bytes.
      if (stride == 0) return {};
      if (spaces::tensor_is_contiguous(*tensor)) {
        const auto bytes = tensor->storage().bytes().subspan(tensor->byte_offset(), stride);
        std::memcpy(dst, bytes.data(), stride);
      } else {
        spaces::gather_elements(*tensor, std::span<std::byte>(dst, stride));
      }
      return {};
    }
  }
  if (spaces::spec_kind<spaces::MultiBinaryKind>(leaf) != nullptr) {
    if (const auto* flags = value.as_multi_binary()) {
      if (flags->size() != stride) return std::unexpected(stride_mismatch(lane, flags->size(), stride));
      if (stride != 0) std::memcpy(dst, flags->data(), stride);
      return {};
    }
  }
  auto bytes = encode_leaf(value, leaf);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != stride) return std::unexpected(stride_mismatch(lane, bytes->size(), stride));
  if (stride != 0) std::memcpy(dst, bytes->data(), stride);
  return {};
}

// The bytes `value` would occupy under `leaf`, read off the value without
// encoding it; nullopt when the kinds do not pair.
std::optional<std::uint64_t> lane_len(const ValueTree& value, const SpaceSpec& leaf) {
  const std::uint64_t element = spaces::element_size(leaf.dtype);
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr) {
    if (const Tensor* tensor = value.as_tensor()) return spaces::tensor_nbytes(*tensor);
  } else if (spaces::spec_kind<spaces::DiscreteKind>(leaf) != nullptr) {
    if (value.as_discrete() != nullptr) return element;
  } else if (spaces::spec_kind<spaces::MultiBinaryKind>(leaf) != nullptr) {
    if (const auto* flags = value.as_multi_binary()) return flags->size();
  } else if (spaces::spec_kind<spaces::MultiDiscreteKind>(leaf) != nullptr) {
    if (const auto* values = value.as_multi_discrete()) return values->size() * element;
  }
  return std::nullopt;
}

// The slab of lanes that already lie end to end in memory, in lane order:
// views of one batch buffer a backend filled, or the lanes of a slab
// received earlier and sent on. Nothing is copied. Nullopt when any lane is
// not such a matching, contiguous Box tensor (the copying path then encodes
// it, or gives its error).
std::optional<base::SharedBytes> adjacent_lanes_slab(LeafColumn lanes, const SpaceSpec& leaf,
                                                     std::uint64_t stride) {
  if (stride == 0 || lanes.size() < 2 || spaces::spec_kind<spaces::BoxKind>(leaf) == nullptr) {
    return std::nullopt;
  }
  std::vector<const Tensor*> tensors;
  tensors.reserve(lanes.size());
  for (const spaces::ValueTree* lane : lanes) tensors.push_back(lane->as_tensor());
  return spaces::adjacent_tensor_bytes(tensors, leaf.dtype, leaf.shape);
}

}  // namespace

base::SharedBytes tensor_leaf_bytes(const Tensor& tensor) {
  const std::uint64_t nbytes = spaces::tensor_nbytes(tensor);
  if (spaces::tensor_is_contiguous(tensor)) {
    return tensor.storage().shared_bytes().subrange(tensor.byte_offset(), nbytes);
  }
  SlabBuffer buffer(nbytes);
  spaces::gather_elements(tensor, std::span<std::byte>(buffer.data(), nbytes));
  return buffer.share();
}

std::expected<base::SharedBytes, ProtocolError> encode_leaf(const ValueTree& value,
                                                            const SpaceSpec& leaf) {
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr) {
    if (const Tensor* tensor = value.as_tensor()) {
      if (auto ok = check_box_match(*tensor, leaf); !ok) return std::unexpected(ok.error());
      return tensor_leaf_bytes(*tensor);
    }
  } else if (spaces::spec_kind<spaces::DiscreteKind>(leaf) != nullptr) {
    if (const std::int64_t* n = value.as_discrete()) {
      return encoded_ints(std::span<const std::int64_t>(n, 1), leaf.dtype);
    }
  } else if (spaces::spec_kind<spaces::MultiBinaryKind>(leaf) != nullptr) {
    if (const auto* flags = value.as_multi_binary()) {
      return base::SharedBytes::copy_of(std::as_bytes(std::span(*flags)));
    }
  } else if (spaces::spec_kind<spaces::MultiDiscreteKind>(leaf) != nullptr) {
    if (const auto* values = value.as_multi_discrete()) return encoded_ints(*values, leaf.dtype);
  }
  return std::unexpected(ProtocolError::encode(
      fmt::format("value kind did not match leaf space {}", space_kind_name(leaf))));
}

std::expected<base::SharedBytes, ProtocolError> encode_leaf_slab(LeafColumn lanes, const SpaceSpec& leaf) {
  auto stride = leaf_stride(leaf);
  if (!stride) return std::unexpected(std::move(stride.error()));
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(*stride, lanes.size(), &size) || size > SIZE_MAX) {
    return std::unexpected(ProtocolError::encode("slab size overflow"));
  }
  // A single C-contiguous lane already is its slab: share it, copy nothing.
  if (lanes.size() == 1) {
    if (const Tensor* tensor = lanes[0]->as_tensor();
        tensor != nullptr && spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr &&
        spaces::tensor_is_contiguous(*tensor)) {
      if (auto ok = check_box_match(*tensor, leaf); !ok) return std::unexpected(ok.error());
      return tensor_leaf_bytes(*tensor);
    }
  }
  if (auto joined = adjacent_lanes_slab(lanes, leaf, *stride)) return std::move(*joined);
  // The slab is sized from the spec, so a lane that cannot fill its stride
  // is found before allocating: a spec naming a huge shape must not cost a
  // huge buffer when the values are small. The per-lane encoding then gives
  // the error it would have given in lane order.
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const auto len = lane_len(*lanes[i], leaf);
    if (len && *len == *stride) continue;
    for (std::size_t j = 0; j <= i; ++j) {
      auto bytes = encode_leaf(*lanes[j], leaf);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (bytes->size() != *stride) {
        return std::unexpected(stride_mismatch(j, bytes->size(), *stride));
      }
    }
  }
  SlabBuffer slab(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (auto ok = write_lane(*lanes[i], leaf, i, *stride, slab.data() + i * *stride);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return slab.share();
}

std::expected<base::SharedBytes, ProtocolError> encode_text_slab(LeafColumn lanes) {
  const std::uint64_t n = lanes.size();
  std::uint64_t size = kTextSlabWord * (1 + n);
  for (const spaces::ValueTree* lane : lanes) {
    const std::string* text = lane->as_text();
    if (text == nullptr) return std::unexpected(ProtocolError::encode("expected Text leaf in batch"));
    size += text->size();
  }
  SlabBuffer slab(static_cast<std::size_t>(size));
  std::byte* out = slab.data();
  const auto put_word = [&](std::uint64_t word) {
    for (int b = 0; b < 8; ++b) *out++ = static_cast<std::byte>(word >> (8 * b));
  };
  put_word(n);
  for (const spaces::ValueTree* lane : lanes) put_word(lane->as_text()->size());
  for (const spaces::ValueTree* lane : lanes) {
    const std::string& text = *lane->as_text();
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out += text.size();
  }
  return slab.share();
}

}  // namespace tavrel::wire
