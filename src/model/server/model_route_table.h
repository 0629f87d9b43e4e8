// ModelRouteTable: the model service's record of the routes that
// resolve_adapter requests set up, one per environment id: the workflow
// edition the route was pinned to, if any, and the route's environment
// contract as converted from the request's spec, shared read-only.
//
// One per server. Behind an asynchronous mutex, held for one map operation
// and the copies it hands out, never across another wait; taken after the
// service's engine lock. A waiter that is cancelled leaves the line without
// taking the lock.
//
// The table keeps at most `max_routes` entries: every resolved route costs
// the engine its served route and adapter state, and anyone who reaches the
// port can resolve routes. A resolve of a new env id first takes a slot
// (admit), before the engine does any work, and the slot counts against
// the bound until the entry is inserted or the resolve gives up. Routes are
// bounded in bytes as well (byte_budget, `max_bytes`): admit claims the
// route spec's bytes, which the spec then carries (held_route_spec), and
// the engine's handle claims its served routes' from the same budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "base/async_mutex.h"
#include "model/engine/route_byte_budget.h"
#include "wire/contract_conversion.h"

namespace tavrel::model {

struct ModelRouteEntry {
  std::optional<std::string> pinned_edition;
  std::shared_ptr<const wire::EnvContract> route_spec;
};

// Routes one server keeps at most unless its table is built with another
// bound.
inline constexpr std::size_t kMaxModelRoutes = 2048;

// The refusal of a resolve past the bound; {} is the bound.
inline constexpr std::string_view kRouteLimitTemplate =
    "model server route limit reached: it keeps at most {} routes; release a route (or end the Join stream "
    "that resolved it) before resolving another";

// A resolve's claim on room in the table; returned to the table when
// dropped, unless insert consumed it. Move-only.
class RouteSlot {
 public:
  RouteSlot() = default;
  explicit RouteSlot(std::shared_ptr<std::atomic<std::size_t>> reserved) : reserved_(std::move(reserved)) {}
  RouteSlot(RouteSlot&& other) noexcept = default;
  RouteSlot& operator=(RouteSlot&& other) noexcept;
  RouteSlot(const RouteSlot&) = delete;
  RouteSlot& operator=(const RouteSlot&) = delete;
  ~RouteSlot() { release(); }

  void release();

 private:
  std::shared_ptr<std::atomic<std::size_t>> reserved_;  // null: holds no room
};

// What admit gives a resolve: its room among the routes and its claim on
// the bytes of its route spec.
struct AdmittedRoute {
  RouteSlot slot;
  RouteBytesClaim spec_bytes;
};

// A route spec that carries its claim: the bytes count as long as anyone
// (the table, a stream's record, a predict) still holds the spec.
std::shared_ptr<const wire::EnvContract> held_route_spec(wire::EnvContract spec, RouteBytesClaim claim);

class ModelRouteTable {
 public:
  explicit ModelRouteTable(std::size_t max_routes = kMaxModelRoutes, std::uint64_t max_bytes = kMaxModelRouteBytes)
      : max_routes_(max_routes), budget_(std::make_shared<RouteByteBudget>(max_bytes)) {}

  // Room for a route of `env_id` whose spec holds `spec_bytes`: a slot
  // holding nothing when the id has an entry already (a resolve replaces
  // it), one holding room for one more entry when the entries and the slots
  // held leave some, and otherwise the text of kRouteLimitTemplate; then
  // the claim on the bytes, or the text of kRouteBytesLimitTemplate.
  asio::awaitable<std::expected<AdmittedRoute, std::string>> admit(const std::string& env_id,
                                                                   std::uint64_t spec_bytes);

  // The bytes every route of the server holds: route specs and served
  // routes.
  const std::shared_ptr<RouteByteBudget>& byte_budget() const { return budget_; }

  // A copy of the entry (a new reference to its route spec), or nothing.
  asio::awaitable<std::optional<ModelRouteEntry>> find(const std::string& env_id);

  // Replaces any earlier entry of `env_id`; the slot admit gave, if any, is
  // given back once the entry counts.
  asio::awaitable<void> insert(std::string env_id, ModelRouteEntry entry, RouteSlot slot = {});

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
  std::size_t max_routes_;
  std::shared_ptr<RouteByteBudget> budget_;
  // Slots admitted and not yet inserted or given up; raised under mutex_,
  // lowered by a slot from any thread.
  std::shared_ptr<std::atomic<std::size_t>> reserved_ = std::make_shared<std::atomic<std::size_t>>(0);
  base::AsyncMutex mutex_;  // guards entries_
  std::unordered_map<std::string, ModelRouteEntry> entries_;
};

}  // namespace tavrel::model
