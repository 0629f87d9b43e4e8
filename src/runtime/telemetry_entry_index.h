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
// The rounds of a route push their samples in the same order, round after
// round, so the index also keeps the triples in the order it first saw
// them and first tries the one after the last found (wrapping round): most
// pushes then cost one comparison and no hashing. A push out of that order
// costs one hash lookup and carries on from where it found its entry.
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
#include <vector>

#include "runtime/telemetry_sample.h"

namespace tavrel::runtime {

struct TelemetryReservoir;

class TelemetryEntryIndex {
 public:
  // The entry remembered for the sample's texts, or null.
  TelemetryReservoir* find(const TelemetrySample& sample);

  // Remembers `entry` as the entry of the sample's texts.
  void remember(const TelemetrySample& sample, TelemetryReservoir& entry);

  // Forgets every entry.
  void clear() {
    entries_.clear();
    order_.clear();
    next_ = 0;
  }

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
  struct Remembered {
    Texts texts;
    TelemetryReservoir* entry;
  };
  static Texts texts_of(const TelemetrySample& sample);

  // The position in order_ of each triple.
  std::unordered_map<Texts, std::size_t, TextsHash> entries_;
  std::vector<Remembered> order_;  // in the order first remembered
  std::size_t next_ = 0;           // where the next push is looked for first
};

}  // namespace tavrel::runtime
