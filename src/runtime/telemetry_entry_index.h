// TelemetryEntryIndex: a route's telemetry entries found by the addresses of
// their static texts.
//
// A route records about twenty samples a round, and the store's ordered map
// compares three texts byte-wise at every level of each lookup. Every text a
// sample names is static (telemetry_sample.h), so the same key always comes
// with the same three addresses: the index remembers, per address triple,
// the map node it found, and asks the map only the first time. A triple not
// seen before falls back to the map, so texts that are equal but stored
// apart still share one entry.
//
// The nodes of a std::map stay where they are while the map lives and
// nothing is erased; whoever may erase or replace entries clears the index
// first (TelemetryStore::locked does, for any change through the map).
//
// Not thread-safe: the store's lock guards it with the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "runtime/telemetry_sample.h"

namespace tavrel::runtime {

struct TelemetryReservoir;

class TelemetryEntryIndex {
 public:
  // The entry remembered for the sample's texts, or null.
  TelemetryReservoir* find(const TelemetrySample& sample) const;

  // Remembers `entry` as the entry of the sample's texts.
  void remember(const TelemetrySample& sample, TelemetryReservoir& entry);

  // Forgets every entry.
  void clear() { entries_.clear(); }

 private:
  struct Texts {
    const char* op;
    const char* component;
    const char* metric;
    std::size_t op_size;
    std::size_t component_size;
    std::size_t metric_size;
    bool operator==(const Texts&) const = default;
  };
  struct TextsHash {
    std::size_t operator()(const Texts& texts) const;
  };
  static Texts texts_of(const TelemetrySample& sample);

  std::unordered_map<Texts, TelemetryReservoir*, TextsHash> entries_;
};

}  // namespace tavrel::runtime
