// The seeds a route's resets send: the spec's explicit seeds in order, or
// seeds derived per lane from the base seed, or none.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/route_state.h"
#include "runtime/session_spec.h"

namespace tavrel::runtime {

// FNV-1a 64 over: `base_seed` (8 bytes little-endian), 0xFF, the session
// id's bytes, 0xFD, `reset_counter` (8 bytes LE), 0xFC, `lane` (8 bytes LE);
// the hash with its top bit cleared, so the seed also fits a signed 64-bit
// field. The separators keep ("ab", 1) and ("a", ...) from meeting.
std::uint64_t derive_lane_seed(std::uint64_t base_seed, std::string_view session_id, std::uint64_t reset_counter,
                               std::uint64_t lane);

// The seeds of one reset of `lanes` (lane indices, in the order the reset
// names them): the next batch of the spec's explicit seeds when it has any
// (the route state's cursor moves; too few left gives none); else, with a
// base seed, derive_lane_seed for each lane; else none, and the
// environment seeds itself.
std::vector<std::uint64_t> reset_seeds(const RuntimeSessionSpec& spec, RouteState& route,
                                       std::uint64_t reset_counter, std::span<const std::uint64_t> lanes);

}  // namespace tavrel::runtime
