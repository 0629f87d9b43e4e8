// Leaf encoding: one lane's leaf value to bytes, and the lanes of one leaf
// to its slab (layout in leaf_layout.h).
//
// Only what the byte format needs is checked: the value kind at the leaf, a
// tensor's dtype and exact shape, integer ranges against the element type,
// and lengths. Bounds, charsets and text lengths are the callers' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/shared_bytes.h"
#include "spaces/space_spec.h"
#include "spaces/tensor.h"
#include "spaces/value_tree.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// One leaf's value in every lane, in lane order (pointers into the lanes'
// values).
using LeafColumn = std::span<const spaces::ValueTree* const>;

// A Box lane's bytes in C order: a C-contiguous tensor gives a shared view
// of its storage (no copy); any other is gathered into a new buffer.
base::SharedBytes tensor_leaf_bytes(const spaces::Tensor& tensor);

// One lane's bytes of `value` under the fixed leaf spec `leaf`:
// - Box: a tensor of exactly the spec's dtype and shape (else EncodeError
//   "box leaf {dtype}{shape} does not match spec {dtype}{shape}", e.g.
//   "box leaf Uint8[84, 84] does not match spec Float32[84, 84]"), its
//   bytes from tensor_leaf_bytes;
// - Discrete: the integer range-checked against the dtype (OutOfRange with
//   the scalar error text), then one element;
// - MultiBinary: the flag bytes as they are;
// - MultiDiscrete: each integer range-checked in order, then the elements;
// - any other pairing: EncodeError "value kind did not match leaf space {}".
// The length is not compared with the stride here (encode_leaf_slab does).
std::expected<base::SharedBytes, ProtocolError> encode_leaf(const spaces::ValueTree& value,
                                                            const spaces::SpaceSpec& leaf);

// The fixed slab of one leaf over all lanes: N x stride bytes,
// allocated once, each lane's bytes written once. The stride's error is
// passed on; a lane whose bytes are not exactly one stride long fails with
// LengthMismatch "batch lane {i} leaf: got {len} bytes, expected stride {s}".
std::expected<base::SharedBytes, ProtocolError> encode_leaf_slab(
    LeafColumn lanes, const spaces::SpaceSpec& leaf);

// The text slab of one leaf over its N = lanes.size() lanes:
// count, lengths, bodies. EncodeError "expected Text leaf in batch" when a
// lane's leaf value is not a text.
std::expected<base::SharedBytes, ProtocolError> encode_text_slab(
    LeafColumn lanes);

}  // namespace tavrel::wire
