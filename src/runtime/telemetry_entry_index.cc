// The address-keyed entry index of a route's telemetry.
#include "runtime/telemetry_entry_index.h"

#include <bit>

namespace tavrel::runtime {

// Finds a sample's entry by the addresses and lengths of its three texts, without reading their
// characters. A lookup tries the position after the last hit, then the hash map, and returns null
// when the caller must find the entry itself and pass it to remember. The hash map holds positions
// in the ordered list, so the two must grow together.
TelemetryEntryIndex::Texts TelemetryEntryIndex::texts_of(const TelemetrySample& sample) {
  return Texts{
      .op = sample.op.data(),
      .component = sample.component.data(),
      .metric = sample.phase.name.data(),
      .op_size = sample.op.size(),
      .component_size = sample.component.size(),
      .metric_size = sample.phase.name.size(),
  };
}

std::size_t TelemetryEntryIndex::TextsHash::operator()(const Texts& texts) const {
  // The metric varies fastest between the samples of one reply; the sizes
  // only tell apart views that share a start.
  auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001B3ULL; };
  std::uint64_t h = 0xCBF29CE484222325ULL;
  h = mix(h, std::bit_cast<std::uintptr_t>(texts.op));
  h = mix(h, std::bit_cast<std::uintptr_t>(texts.component));
  h = mix(h, std::bit_cast<std::uintptr_t>(texts.metric));
  h = mix(h, texts.op_size ^ (texts.component_size << 16) ^ (texts.metric_size << 32));
  return static_cast<std::size_t>(h ^ (h >> 29));
}

TelemetryReservoir* TelemetryEntryIndex::find(const TelemetrySample& sample) {
  const Texts texts = texts_of(sample);
  // An empty list also ends up at 0, which is why the next line still tests the bound.
  if (next_ == order_.size()) next_ = 0;
  if (next_ < order_.size() && order_[next_].texts == texts) return order_[next_++].entry;
  const auto it = entries_.find(texts);
  if (it == entries_.end()) return nullptr;
  next_ = it->second + 1;
  return order_[it->second].entry;
}

void TelemetryEntryIndex::remember(const TelemetrySample& sample, TelemetryReservoir& entry) {
  const Texts texts = texts_of(sample);
  // The size before the push is the position the new element will get.
  const auto [it, inserted] = entries_.try_emplace(texts, order_.size());
  if (inserted) {
    order_.push_back(Remembered{.texts = texts, .entry = &entry});
  } else {
    // A known triple keeps its position and only its entry is replaced.
    order_[it->second].entry = &entry;
  }
  next_ = it->second + 1;
}

}  // namespace tavrel::runtime
