/*
 * Keeps two independent maps keyed by environment id, one holding shared route entries and one
 * holding small horizon numbers. Each operation takes its map's mutex for its whole lookup or
 * change. What lookups return is copied out under that lock, so results stay usable after a later
 * removal.
 */
#include "model/engine/internal/route_table.h"

#include <limits>

namespace tavrel::model::internal {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares b with the room left above a, because adding first would wrap. With a two below the
  // maximum and b = 5, the room is 2, so the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void RouteTable::insert(std::string env_id, std::shared_ptr<RouteEntry> entry) {
  Pair pair{entry, entry->stats()};
  std::shared_ptr<RouteEntry> replaced;
  {
    std::lock_guard lock(mutex_);
    // The pair is passed as a copy because it is still needed when the id already exists and
    // nothing is inserted.
    auto [it, inserted] = routes_.try_emplace(std::move(env_id), pair);
    if (!inserted) {
      replaced = std::move(it->second.entry);
      it->second = std::move(pair);
    }
  }
  // The replaced entry, if this was its last holder, is released here,
  // outside the map's lock.
}

void RouteTable::remove(const std::string& env_id) {
  // Declared before the lock so that it is destroyed after it: a last reference then frees the
  // entry with the mutex already released.
  std::shared_ptr<RouteEntry> removed;
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(env_id); it != routes_.end()) {
    removed = std::move(it->second.entry);
    routes_.erase(it);
  }
}

std::shared_ptr<RouteEntry> RouteTable::find(const std::string& env_id) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(env_id);
  return it == routes_.end() ? nullptr : it->second.entry;
}

std::pair<std::uint64_t, std::uint64_t> RouteTable::held_totals() const {
  std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
  std::lock_guard lock(mutex_);
  for (const auto& [id, pair] : routes_) {
    totals.first = saturating_add(totals.first, pair.stats->held_episodes.load(std::memory_order_relaxed));
    totals.second = saturating_add(totals.second, pair.stats->held_state_bytes.load(std::memory_order_relaxed));
  }
  return totals;
}

void RouteTable::for_each_entry(const std::function<void(RouteEntry&)>& visit) {
  std::lock_guard lock(mutex_);
  for (auto& [id, pair] : routes_) visit(*pair.entry);
}

void SpecLessHorizons::set(const std::string& env_id, std::uint32_t horizon) {
  std::lock_guard lock(mutex_);
  if (horizon <= 1) {
    horizons_.erase(env_id);
  } else {
    horizons_.insert_or_assign(env_id, horizon);
  }
}

void SpecLessHorizons::remove(const std::string& env_id) {
  std::lock_guard lock(mutex_);
  horizons_.erase(env_id);
}

std::uint32_t SpecLessHorizons::get(const std::string& env_id) const {
  std::lock_guard lock(mutex_);
  auto it = horizons_.find(env_id);
  return it == horizons_.end() ? 1 : it->second;
}

}  // namespace tavrel::model::internal
