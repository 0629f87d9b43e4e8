// Leaf decoding: one slab back into the N lanes' values of its leaf, with
// every length checked (layout in leaf_layout.h).
//
// Box lanes are views of the received bytes wherever the element alignment
// allows, so a large observation is not copied on its way in; the tensor
// keeps the received buffer alive.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "base/parallel_pool.h"
#include "base/shared_bytes.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// One lane's value from exactly one stride of bytes under the fixed leaf
// spec `leaf`:
// - Box: a tensor of the spec's shape and dtype over `lane` (shared when
//   its start is aligned to the element size, else copied into aligned
//   storage); DecodeError "invalid box payload: {tensor error}";
// - Discrete: one element, range-checked against the dtype (OutOfRange with
//   the scalar error text);
// - MultiBinary: one flag per byte, 0 or 1;
// - MultiDiscrete: the elements as integers, not range-checked.
// Element conversion failures are those of decode_scalar_ints.
std::expected<spaces::ValueTree, ProtocolError> decode_leaf(const base::SharedBytes& lane,
                                                            const spaces::SpaceSpec& leaf);

// The `n` values of one leaf from its slab, in lane order.
// Text leaf, in this order: LengthMismatch "text slab header truncated"
// (under 8 bytes), "text slab count {count} != N {n}", "text slab header
// truncated" (lengths missing); per body DecodeError "text length overflow",
// LengthMismatch "text slab body truncated", DecodeError "text payload is not
// valid UTF-8: {utf-8 error}"; finally LengthMismatch "trailing bytes in text
// slab".
// Fixed leaf: the stride's error; DecodeError "slab size overflow";
// LengthMismatch "slab: got {len} bytes, expected {n} lanes * {stride}"; then
// decode_leaf per lane. Lanes are decoded on `pool` when decode_work_bytes
// reaches PARALLEL_MIN_BYTES and n >= 2 (the lowest failing lane's error is
// reported), else on the calling thread.
// What decoding `slab` as `n` lanes of `leaf` costs, in bytes copied: the
// slab's length, except 0 for a Box slab whose lanes all become views (a
// view costs the same whatever its size, and building even a thousand of
// them takes less than handing them to the pool). The parallel decisions
// compare this with PARALLEL_MIN_BYTES, so view-only work never pays for a
// hand-off.
std::uint64_t decode_work_bytes(const base::SharedBytes& slab, const spaces::SpaceSpec& leaf,
                                std::uint64_t n);

std::expected<std::vector<spaces::ValueTree>, ProtocolError> decode_leaf_slab(
    const base::SharedBytes& slab, const spaces::SpaceSpec& leaf, std::uint64_t n,
    base::ParallelPool& pool = base::ParallelPool::global());

}  // namespace tavrel::wire
