// SampleRecord: what the recorder keeps of each encoded packet until the
// movie box indexes it at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::viewer {

struct SampleRecord {
  std::uint32_t size = 0;  // the packet's byte length
  bool key = false;        // the packet carries a key frame

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// The 1-based positions of the key samples, in order: the body of `stss`.
std::vector<std::uint32_t> key_sample_numbers(std::span<const SampleRecord> samples);

}  // namespace tavrel::viewer
