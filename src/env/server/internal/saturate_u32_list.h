// The lane indices of a request in the signed form a backend takes.
//
// The wire carries lane indices as unsigned 32-bit numbers, the backend
// interface as signed ones. An index that does not fit is pinned to the
// largest signed value rather than wrapped to a negative lane, so a backend
// that checks its range still sees an out-of-range lane and not lane -1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::env {

// Each value of `list` as a signed 32-bit index, every value above
// 2147483647 replaced by 2147483647. Order and repetitions stay as sent.
// Never fails.
std::vector<std::int32_t> saturate_u32_list(std::span<const std::uint32_t> list);

}  // namespace tavrel::env
