/*
 * Collects index plus one for each key sample: flags true, false, true give 1 and 3.
 */
#include "viewer/record/sample_record.h"

namespace tavrel::viewer {

std::vector<std::uint32_t> key_sample_numbers(std::span<const SampleRecord> samples) {
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].key) keys.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return keys;
}

}  // namespace tavrel::viewer
