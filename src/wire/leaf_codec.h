// Leaf value codec: the values of N lanes under one space spec to the leaf
// slabs of one wire SpaceValue, and back.
//
// The spec is cut into its leaves in leaf order; the SpaceValue carries one
// slab per leaf, holding that leaf for all N lanes (layout in
// leaf_layout.h). The codec checks what the byte format needs (value kinds,
// tensor dtype and shape, integer ranges, every length); value rules such as
// bounds and charsets are checked by the callers.
//
// Both directions are pure and may run on any thread at once. Large batches
// are spread over a data-parallel pool (one item per leaf, and per lane
// inside a large fixed slab when decoding) and the call blocks until its
// items are done; results are joined in leaf and lane order, so the bytes
// and values never depend on the schedule.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/parallel_pool.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/spaces_pb.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// One slab per leaf of `spec` holding the N = values.size() lanes. A lane
// that cannot be cut into leaves fails with EncodeError "{path}: {message}"
// (first such lane); leaf errors are those of encode_leaf_slab and
// encode_text_slab. Leaves are encoded on `pool` when there is more than one
// leaf, N x (sum of the fixed strides) reaches PARALLEL_MIN_BYTES (an
// overflowing sum counts as reaching it) and so does the part of it outside
// the largest leaf; else on the calling thread.
std::expected<spaces_pb::SpaceValue, ProtocolError> encode_space_value(
    std::span<const spaces::ValueTree> values, const spaces::SpaceSpec& spec,
    base::ParallelPool& pool = base::ParallelPool::global());

// The `lanes` values carried by `value`, in lane order. An absent value
// gives an empty list whatever `lanes` is. LengthMismatch "got {received}
// leaf slabs, spec expects {expected}" before any slab is read; then the
// first failing leaf's error (decode_leaf_slab); a lane that cannot be
// rebuilt fails with DecodeError "{path}: {message}". Leaves are decoded on
// `pool` when there is more than one and their decode_work_bytes (the
// bytes decoding copies; Box lanes that become views count nothing) add up to at
// least PARALLEL_MIN_BYTES, outside the largest leaf as well; else in leaf
// order on the calling thread.
std::expected<std::vector<spaces::ValueTree>, ProtocolError> decode_space_value(
    const std::optional<spaces_pb::SpaceValue>& value, const spaces::SpaceSpec& spec,
    std::uint64_t lanes, base::ParallelPool& pool = base::ParallelPool::global());

// The same for a value known to be present.
std::expected<std::vector<spaces::ValueTree>, ProtocolError> decode_space_value(
    const spaces_pb::SpaceValue& value, const spaces::SpaceSpec& spec, std::uint64_t lanes,
    base::ParallelPool& pool = base::ParallelPool::global());

}  // namespace tavrel::wire
