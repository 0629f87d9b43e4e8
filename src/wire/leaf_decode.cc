// Leaf decoding: fixed and text slabs back into lane values.
#include "wire/leaf_decode.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "spaces/dtype.h"
#include "spaces/scalar_codec.h"
#include "spaces/tensor.h"
#include "wire/leaf_layout.h"
#include "wire/leaf_scalars.h"

namespace tavrel::wire {
namespace {

using spaces::SpaceSpec;
using spaces::ValueTree;
using Values = std::vector<ValueTree>;

// Lanes handed to one pool item: enough bytes per item that claiming it
// costs little next to the work, and still one lane when lanes are large.
constexpr std::uint64_t kBytesPerItem = PARALLEL_MIN_BYTES / 4;

std::uint64_t read_word(const std::byte* p) {
  std::uint64_t word = 0;
  for (int b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  return word;
}

std::expected<Values, ProtocolError> decode_text_slab(const base::SharedBytes& slab,
                                                      std::uint64_t n) {
  const std::uint64_t size = slab.size();
  if (size < kTextSlabWord) {
    return std::unexpected(ProtocolError::length_mismatch("text slab header truncated"));
  }
  const std::byte* data = slab.data();
  const std::uint64_t count = read_word(data);
  if (count != n) {
    return std::unexpected(
        ProtocolError::length_mismatch(fmt::format("text slab count {} != N {}", count, n)));
  }
  // Written as a division so that no n can overflow the header size.
  if ((size - kTextSlabWord) / kTextSlabWord < n) {
    return std::unexpected(ProtocolError::length_mismatch("text slab header truncated"));
  }
  Values out;
  out.reserve(n);
  std::uint64_t offset = kTextSlabWord * (1 + n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = read_word(data + kTextSlabWord * (1 + i));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, len, &end)) {
      return std::unexpected(ProtocolError::decode("text length overflow"));
    }
    if (end > size) return std::unexpected(ProtocolError::length_mismatch("text slab body truncated"));
    const std::string_view body(reinterpret_cast<const char*>(data) + offset, len);
    if (auto ok = base::validate_utf8(body); !ok) {
      return std::unexpected(
          ProtocolError::decode("text payload is not valid UTF-8: " + ok.error().message()));
    }
    out.push_back(ValueTree::text(std::string(body)));
    offset = end;
  }
  if (offset != size) return std::unexpected(ProtocolError::length_mismatch("trailing bytes in text slab"));
  return out;
}

// Whether a lane starting at `data` can be a view: typed readers of the
// tensor need its elements at their natural alignment.
bool can_view(const std::byte* data, const SpaceSpec& leaf) {
  const std::size_t align = std::max<std::size_t>(1, spaces::element_size(leaf.dtype));
  return reinterpret_cast<std::uintptr_t>(data) % align == 0;
}

std::expected<ValueTree, ProtocolError> decode_box(const base::SharedBytes& lane,
                                                   const SpaceSpec& leaf) {
  auto tensor = can_view(lane.data(), leaf) ? spaces::tensor_from_shared(lane, leaf.shape, leaf.dtype)
                        : spaces::tensor_from_bytes(lane.span(), leaf.shape, leaf.dtype);
  if (!tensor) {
    return std::unexpected(ProtocolError::decode("invalid box payload: " + tensor.error().message()));
  }
  return ValueTree::tensor(std::move(*tensor));
}

}  // namespace

std::uint64_t decode_work_bytes(const base::SharedBytes& slab, const SpaceSpec& leaf,
                                std::uint64_t /*n*/) {
  // Every lane of a Box slab starts at a multiple of the element size from
  // the slab's start, so the first lane decides for all.
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr && can_view(slab.data(), leaf)) return 0;
  return slab.size();
}

std::expected<ValueTree, ProtocolError> decode_leaf(const base::SharedBytes& lane,
                                                    const SpaceSpec& leaf) {
  if (spaces::spec_kind<spaces::BoxKind>(leaf) != nullptr) return decode_box(lane, leaf);
  if (spaces::spec_kind<spaces::MultiBinaryKind>(leaf) != nullptr) {
    return ValueTree::multi_binary(bytes_to_bools(lane.span()));
  }
  const bool discrete = spaces::spec_kind<spaces::DiscreteKind>(leaf) != nullptr;
  if (discrete || spaces::spec_kind<spaces::MultiDiscreteKind>(leaf) != nullptr) {
    auto ints = decode_scalar_ints(lane.span(), leaf.dtype);
    if (!ints) return std::unexpected(std::move(ints.error()));
    if (!discrete) return ValueTree::multi_discrete(std::move(*ints));
    // One stride holds exactly one element.
    const std::int64_t value = ints->empty() ? 0 : ints->front();
    if (auto range = spaces::check_int_range(value, leaf.dtype); !range) {
      return std::unexpected(ProtocolError::out_of_range(range.error().message()));
    }
    return ValueTree::discrete(value);
  }
  // Text and composite specs have no stride, so decode_leaf_slab never gets
  // here with them; a direct caller gets the stride's refusal.
  auto stride = leaf_stride(leaf);
  return std::unexpected(stride ? ProtocolError::decode(fmt::format(
                                      "no fixed numel for {}", space_kind_name(leaf)))
                                : std::move(stride.error()));
}

std::expected<Values, ProtocolError> decode_leaf_slab(const base::SharedBytes& slab,
                                                      const SpaceSpec& leaf, std::uint64_t n,
                                                      base::ParallelPool& pool) {
  if (spaces::spec_kind<spaces::TextKind>(leaf) != nullptr) return decode_text_slab(slab, n);

  auto stride_or = leaf_stride(leaf);
  if (!stride_or) return std::unexpected(std::move(stride_or.error()));
  const std::uint64_t stride = *stride_or;
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(n, stride, &expected)) {
    return std::unexpected(ProtocolError::decode("slab size overflow"));
  }
  if (slab.size() != expected) {
    return std::unexpected(ProtocolError::length_mismatch(
        fmt::format("slab: got {} bytes, expected {} lanes * {}", slab.size(), n, stride)));
  }

  const auto decode_lanes = [&](std::uint64_t begin,
                                std::uint64_t end) -> std::expected<Values, ProtocolError> {
    Values out;
    out.reserve(end - begin);
    for (std::uint64_t i = begin; i < end; ++i) {
      auto value = decode_leaf(slab.subrange(i * stride, stride), leaf);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  };

  // Stride 0 (a dimension of 0, or no element size) still yields n values;
  // here slab.size() == 0, so the sequential path takes them.
  const std::uint64_t work = decode_work_bytes(slab, leaf, n);
  if (work < PARALLEL_MIN_BYTES || n < 2) return decode_lanes(0, n);

  const std::uint64_t per_item = std::max<std::uint64_t>(1, kBytesPerItem / stride);
  auto chunks = pool.try_map_chunks(n, per_item, decode_lanes);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  Values out;
  out.reserve(n);
  for (Values& chunk : *chunks) {
    for (ValueTree& v : chunk) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tavrel::wire
