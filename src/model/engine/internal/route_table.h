// The engine's two maps: the routes of environments resolved with a served
// route, and the horizons of environments resolved without one.
//
// Concurrency: each map has its own mutex, held only for one map operation
// (and, in for_each_entry, for the visit); the two are never held together.
// Entries are handed out as shared references, so a caller locks a route
// entry only after the map's lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "model/engine/route_entry.h"

namespace tavrel::model::internal {

class RouteTable {
 public:
  // Replaces any earlier route of `env_id`; the old entry goes once no call
  // in flight holds it.
  void insert(std::string env_id, std::shared_ptr<RouteEntry> entry);
  void remove(const std::string& env_id);
  std::shared_ptr<RouteEntry> find(const std::string& env_id) const;

  // Sums of held episodes and held state bytes over every route, each
  // saturating at the 64-bit maximum; reads only the HeldStats.
  std::pair<std::uint64_t, std::uint64_t> held_totals() const;

  // Calls `visit` for every entry while holding the map's lock, so that no
  // lookup passes until every entry has been visited.
  void for_each_entry(const std::function<void(RouteEntry&)>& visit);

 private:
  struct Pair {
    std::shared_ptr<RouteEntry> entry;
    std::shared_ptr<HeldStats> stats;  // the entry's own
  };
  mutable std::mutex mutex_;  // guards routes_
  std::unordered_map<std::string, Pair> routes_;
};

class SpecLessHorizons {
 public:
  // Stores a horizon of 2 or more; 0 and 1 remove the id instead.
  void set(const std::string& env_id, std::uint32_t horizon);
  void remove(const std::string& env_id);
  // The stored horizon, or 1.
  std::uint32_t get(const std::string& env_id) const;

 private:
  mutable std::mutex mutex_;  // guards horizons_
  std::unordered_map<std::string, std::uint32_t> horizons_;
};

}  // namespace tavrel::model::internal
