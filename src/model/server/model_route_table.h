// ModelRouteTable: the model service's record of the routes that
// resolve_adapter requests set up, one per environment id: the workflow
// edition the route was pinned to, if any, and the route's environment
// contract as converted from the request's spec, shared read-only.
//
// One per server. Behind an asynchronous mutex, held for one map operation
// and the copies it hands out, never across another wait; taken after the
// service's engine lock. A waiter that is cancelled leaves the line without
// taking the lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "base/async_mutex.h"
#include "wire/contract_conversion.h"

namespace tavrel::model {

struct ModelRouteEntry {
  std::optional<std::string> pinned_edition;
  std::shared_ptr<const wire::EnvContract> route_spec;
};

class ModelRouteTable {
 public:
  // A copy of the entry (a new reference to its route spec), or nothing.
  asio::awaitable<std::optional<ModelRouteEntry>> find(const std::string& env_id);

  // Replaces any earlier entry of `env_id`.
  asio::awaitable<void> insert(std::string env_id, ModelRouteEntry entry);

  // True when there was an entry.
  asio::awaitable<bool> erase(const std::string& env_id);

  // Erases the entry of `env_id` only while it still holds `route_spec`
  // (the same record, not an equal one): an entry a later resolve put in its
  // place stays. True when it was erased.
  asio::awaitable<bool> erase_if_unchanged(const std::string& env_id,
                                           const std::shared_ptr<const wire::EnvContract>& route_spec);

  // The ids with an entry, in no particular order.
  asio::awaitable<std::vector<std::string>> env_ids();

 private:
  base::AsyncMutex mutex_;  // guards entries_
  std::unordered_map<std::string, ModelRouteEntry> entries_;
};

}  // namespace tavrel::model
