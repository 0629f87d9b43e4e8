// Leaf slab layout: how many bytes one lane of a leaf occupies in its slab,
// the names under which codec messages show kinds and shapes, and the work
// size at which the codec spreads over the data-parallel pool.
//
// A batch of N lanes travels as one slab per leaf. A fixed slab (every leaf
// kind but Text) is N x stride bytes, lane i at [i x stride, (i + 1) x
// stride), with no header: the reader must know N. A text slab is a u64
// little-endian count (= N), N u64 little-endian byte lengths, then the N
// UTF-8 bodies back to back; 8 + 8 x N + the sum of the lengths bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "spaces/space_spec.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// Work size (bytes) from which encoding and decoding go parallel. Below it
// the pool's hand-off costs more than the copying it would spread.
inline constexpr std::uint64_t PARALLEL_MIN_BYTES = 65536;

// Bytes of a text slab's count and of each of its lengths.
inline constexpr std::uint64_t kTextSlabWord = 8;

// "Unspecified" (no kind), "Box", "Discrete", "MultiBinary",
// "MultiDiscrete", "Text", "Dict", "Tuple".
std::string_view space_kind_name(const spaces::SpaceSpec& spec);

// "[84, 84, 3]"; "[]" for a scalar shape.
std::string shape_text(std::span<const std::int64_t> shape);

// Bytes one lane of `leaf` occupies in a fixed slab: Box element_size x
// numel; MultiBinary numel (one byte per element whatever the dtype);
// Discrete element_size; MultiDiscrete element_size x nvec entries
// (element_size of Unspecified is 0). DecodeError "no fixed numel for {kind}"
// for a negative dimension, an overflowing product of dimensions, and every
// other kind (Text, no kind, Dict, Tuple); DecodeError "leaf stride
// overflow" when the final multiplication overflows. The same errors serve
// encoding.
std::expected<std::uint64_t, ProtocolError> leaf_stride(const spaces::SpaceSpec& leaf);

}  // namespace tavrel::wire
