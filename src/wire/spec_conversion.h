// Space specification conversion: the SpaceSpec record the system works with
// to and from the wire SpaceSpec message.
//
// The two forms differ only in their Box bounds. The record keeps the bounds
// of float dtypes as 64-bit floats (uniform, elementwise) and those of every
// other dtype as exact element bytes (typed_uniform, typed_elementwise); the
// wire always carries element bytes:
//   record unbounded{flag}         <-> wire unbounded = flag
//   record uniform (float dtype)    -> wire uniform, one element per side
//   record elementwise (float)      -> wire elementwise, the elements concatenated
//   record typed_uniform            -> wire uniform, bytes unchanged
//   record typed_elementwise        -> wire elementwise, bytes unchanged
//   absent                         <-> no bounds member
// Coming back, float dtypes read the bytes into the float forms and every
// other dtype keeps them as the typed forms, so integer bounds such as
// 2^64-1 never pass through a double.
#pragma once

#include <expected>

#include "spaces/space_spec.h"
#include "wire/spaces_pb.h"
#include "wire/wire_error.h"

namespace tavrel::wire {

// The wire form of `spec`: shape and dtype copied, the kind's fields copied,
// Dict and Tuple members converted in order, Box bounds by the table above
// (float bounds through bound_to_dtype_bytes, which clamps). Never fails.
spaces_pb::SpaceSpec space_spec_to_wire(const spaces::SpaceSpec& spec);

// The validated record of a received spec, or DecodeError. Checks, in order:
//   1. the dtype number is 0..12: "unknown proto dtype value: {n}" (before
//      the kind is looked at);
//   2. Box bounds: uniform holds one element per side (check_bounds_bytes);
//      elementwise needs a non-empty shape ("typed elementwise Box bounds
//      require a non-empty shape"), every dimension > 0 ("typed elementwise
//      Box bounds shape[{i}] must be > 0"), a product that fits 64 bits
//      ("typed elementwise Box bounds shape product overflowed"), then that
//      many elements per side; Dict and Tuple members are converted by this
//      same function one at a time, and the first failure is returned as it
//      is (its path is relative to that member, starting at "$");
//   3. the whole result passes validate_spec from "$"; a failure reads
//      "{path}: {message}".
// Nothing is returned partially.
std::expected<spaces::SpaceSpec, ProtocolError> space_spec_from_wire(
    const spaces_pb::SpaceSpec& wire);

}  // namespace tavrel::wire
