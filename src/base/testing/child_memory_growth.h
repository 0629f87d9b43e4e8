// How much memory a piece of work makes resident, measured in a child.
//
// Tests of input bounds (a header that claims gigabytes, a reply that never
// ends) must show that the bytes are refused before they are held, without
// letting a regression take the machine's memory. The work runs in a forked
// child whose peak resident set is reset when it starts; the child's address
// space is also capped (except under the address sanitizer, whose shadow
// mappings are huge) so a regression fails the test instead of swapping.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tavrel::base {

struct ChildMemoryGrowth {
  // Peak resident set during `work` minus the resident set before it.
  std::uint64_t peak_growth_bytes = 0;
  // What `work` returned: the child's own verdict on its result.
  bool work_ok = false;
};

// Forks, runs `work` in the child under an address-space cap of
// `address_space_headroom` bytes above what the child maps at the start, and
// reports the growth of its peak resident set. An error when the child could
// not be run or died (an allocation over the cap ends it).
std::expected<ChildMemoryGrowth, std::string> run_in_child_measuring_memory(
    const std::function<bool()>& work, std::uint64_t address_space_headroom = 1ull << 30);

}  // namespace tavrel::base
