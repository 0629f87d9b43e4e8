// Leaf value codec: batching lanes into leaf slabs and back, sequentially
// or on the data-parallel pool.
#include "wire/leaf_codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "spaces/leaves.h"
#include "spaces/validation_error.h"
#include "wire/leaf_decode.h"
#include "wire/leaf_encode.h"
#include "wire/leaf_layout.h"

namespace tavrel::wire {
namespace {

using spaces::SpaceSpec;
using spaces::ValueTree;

bool is_text(const SpaceSpec& leaf) { return spaces::spec_kind<spaces::TextKind>(leaf) != nullptr; }

bool is_composite(const SpaceSpec& spec) {
  return spaces::spec_kind<spaces::DictKind>(spec) != nullptr || spaces::spec_kind<spaces::TupleKind>(spec) != nullptr;
}

// `size` zero-filled cells of a trivial type, inside the object up to
// `Inline` of them, on the heap beyond. A step's value usually has one leaf
// and one lane, so its per-call lists then cost no heap block.
template <class T, std::size_t Inline>
class CallBuffer {
 public:
  explicit CallBuffer(std::size_t size) : size_(size) {
    if (size > Inline) heap_.resize(size);
  }
  CallBuffer(const CallBuffer&) = delete;
  CallBuffer& operator=(const CallBuffer&) = delete;

  std::span<T> cells() { return size_ <= Inline ? std::span<T>(inline_.data(), size_) : std::span<T>(heap_); }

 private:
  std::size_t size_;
  std::array<T, Inline> inline_{};
  std::vector<T> heap_;
};

// The leaf specs of `spec` in leaf order; a spec that is itself a leaf (no
// Dict or Tuple) is listed as itself, without walking or allocating.
class LeafList {
 public:
  explicit LeafList(const SpaceSpec& spec) : one_(&spec) {
    if (is_composite(spec)) many_ = spaces::leaf_specs(spec);
  }
  LeafList(const LeafList&) = delete;
  LeafList& operator=(const LeafList&) = delete;

  std::span<const SpaceSpec* const> specs() const {
    if (many_) return *many_;
    return {&one_, 1};
  }
  bool is_single_leaf() const { return !many_; }

 private:
  const SpaceSpec* one_;
  std::optional<std::vector<const SpaceSpec*>> many_;
};

// Whether per-leaf items are worth handing to the pool: the work of all
// leaves reaches the threshold, and so does the work besides the largest
// leaf. The caller runs one item itself, so one dominant leaf (a camera
// frame next to a few floats) gains nothing from the pool and would only
// pay for the hand-off.
bool leaves_go_parallel(std::span<const std::uint64_t> work) {
  if (work.size() < 2) return false;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  for (std::uint64_t w : work) {
    if (__builtin_add_overflow(total, w, &total)) return true;
    largest = std::max(largest, w);
  }
  return total >= PARALLEL_MIN_BYTES && total - largest >= PARALLEL_MIN_BYTES;
}

// Per leaf, N x its fixed stride; leaves without a stride count 0, and an
// overflow saturates (counting as reaching the threshold).
bool encode_goes_parallel(std::span<const SpaceSpec* const> leaves, std::uint64_t n) {
  if (leaves.size() < 2) return false;
  CallBuffer<std::uint64_t, 8> work(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto stride = leaf_stride(*leaves[i]);
    std::uint64_t w = 0;
    if (stride && __builtin_mul_overflow(*stride, n, &w)) w = UINT64_MAX;
    work.cells()[i] = w;
  }
  return leaves_go_parallel(work.cells());
}

}  // namespace

std::expected<spaces_pb::SpaceValue, ProtocolError> encode_space_value(
    std::span<const ValueTree> values, const SpaceSpec& spec, base::ParallelPool& pool) {
  const LeafList leaf_list(spec);
  const std::span<const SpaceSpec* const> leaves = leaf_list.specs();
  const std::size_t n = values.size();
  // Leaf by leaf, each lane's value of it: the column of leaf j is
  // cells[j * n, (j + 1) * n). Under a spec that is itself a leaf, every
  // lane's whole value is that leaf.
  CallBuffer<const ValueTree*, 4> table(leaves.size() * n);
  const std::span<const ValueTree*> cells = table.cells();
  if (leaf_list.is_single_leaf()) {
    for (std::size_t lane = 0; lane < n; ++lane) cells[lane] = &values[lane];
  } else {
    for (std::size_t lane = 0; lane < n; ++lane) {
      auto cut = spaces::flatten_value(spec, values[lane]);
      if (!cut) return std::unexpected(ProtocolError::encode(spaces::fmt_validation_error(cut.error())));
      for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) cells[leaf * n + lane] = (*cut)[leaf];
    }
  }
  const auto column = [&](std::size_t leaf) { return LeafColumn(cells.subspan(leaf * n, n)); };
  const auto encode_one = [&](std::size_t leaf) {
    return is_text(*leaves[leaf]) ? encode_text_slab(column(leaf)) : encode_leaf_slab(column(leaf), *leaves[leaf]);
  };

  spaces_pb::SpaceValue out;
  if (encode_goes_parallel(leaves, n)) {
    auto slabs = pool.try_map(leaves.size(), encode_one);
    if (!slabs) return std::unexpected(std::move(slabs.error()));
    out.leaves = std::move(*slabs);
    return out;
  }
  out.leaves.reserve(leaves.size());
  for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
    auto slab = encode_one(leaf);
    if (!slab) return std::unexpected(std::move(slab.error()));
    out.leaves.push_back(std::move(*slab));
  }
  return out;
}

std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(
    const std::optional<spaces_pb::SpaceValue>& value, const SpaceSpec& spec, std::uint64_t lanes,
    base::ParallelPool& pool) {
  if (!value) return std::vector<ValueTree>{};
  return decode_space_value(*value, spec, lanes, pool);
}

std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(
    const spaces_pb::SpaceValue& value, const SpaceSpec& spec, std::uint64_t lanes,
    base::ParallelPool& pool) {
  const LeafList leaf_list(spec);
  const std::span<const SpaceSpec* const> leaves = leaf_list.specs();
  if (value.leaves.size() != leaves.size()) {
    return std::unexpected(ProtocolError::length_mismatch(fmt::format(
        "got {} leaf slabs, spec expects {}", value.leaves.size(), leaves.size())));
  }

  const auto decode_one = [&](std::size_t leaf) {
    return decode_leaf_slab(value.leaves[leaf], *leaves[leaf], lanes, pool);
  };
  // A spec that is itself a leaf: its slab's lane values are the lanes.
  if (leaf_list.is_single_leaf()) return decode_one(0);

  CallBuffer<std::uint64_t, 8> work(leaves.size());
  for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
    work.cells()[leaf] = decode_work_bytes(value.leaves[leaf], *leaves[leaf], lanes);
  }
  std::vector<std::vector<ValueTree>> per_leaf;
  if (leaves_go_parallel(work.cells())) {
    auto decoded = pool.try_map(leaves.size(), decode_one);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    per_leaf = std::move(*decoded);
  } else {
    per_leaf.reserve(leaves.size());
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
      auto decoded = decode_one(leaf);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      per_leaf.push_back(std::move(*decoded));
    }
  }

  // Transpose: lane i takes the i-th value of every leaf, in leaf order.
  std::vector<ValueTree> out;
  out.reserve(lanes);
  for (std::uint64_t lane = 0; lane < lanes; ++lane) {
    std::vector<ValueTree> lane_leaves;
    lane_leaves.reserve(leaves.size());
    for (auto& values : per_leaf) lane_leaves.push_back(std::move(values[lane]));
    auto rebuilt = spaces::unflatten_value(spec, std::move(lane_leaves));
    if (!rebuilt) {
      return std::unexpected(ProtocolError::decode(spaces::fmt_validation_error(rebuilt.error())));
    }
    out.push_back(std::move(*rebuilt));
  }
  return out;
}

}  // namespace tavrel::wire
