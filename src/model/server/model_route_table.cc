/*
 * Counts routes in two places: entries in a mutex-guarded map, and room promised but not yet
 * filled in a shared atomic. admit raises the atomic under the mutex, and the RouteSlot it returns
 * lowers it on release without taking the mutex. held_route_spec ties the byte claim to the spec's
 * lifetime, so insert and the erasing methods adjust no byte count themselves. find and env_ids
 * hand out copies made under the lock, which a later change may outdate.
 */
#include "model/server/model_route_table.h"

#include <utility>

#include <fmt/format.h>

namespace tavrel::model {

RouteSlot& RouteSlot::operator=(RouteSlot&& other) noexcept {
  if (this != &other) {
    release();
    reserved_ = std::move(other.reserved_);
  }
  return *this;
}

// Dropping the pointer makes a second call do nothing, so a slot that insert has released is not
// counted down again by its destructor.
void RouteSlot::release() {
  if (reserved_) reserved_->fetch_sub(1);
  reserved_.reset();
}

namespace {

struct ClaimedRouteSpec {
  wire::EnvContract spec;
  RouteBytesClaim claim;
};

}  // namespace

std::shared_ptr<const wire::EnvContract> held_route_spec(wire::EnvContract spec, RouteBytesClaim claim) {
  auto held = std::make_shared<ClaimedRouteSpec>(ClaimedRouteSpec{std::move(spec), std::move(claim)});
  // The returned pointer addresses the spec but shares ownership of the whole struct, so the claim
  // is destroyed only with the last reference.
  return std::shared_ptr<const wire::EnvContract>(held, &held->spec);
}

asio::awaitable<std::expected<AdmittedRoute, std::string>> ModelRouteTable::admit(const std::string& env_id,
                                                                                  std::uint64_t spec_bytes) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  AdmittedRoute admitted;
  if (!entries_.contains(env_id)) {
    // With a bound of 2048, 2047 entries and one held slot already refuse a new id. Only admit
    // raises the count, under this lock, so two resolves cannot both take the last room.
    if (entries_.size() + reserved_->load() >= max_routes_) {
      co_return std::unexpected(fmt::format(kRouteLimitTemplate, max_routes_));
    }
    reserved_->fetch_add(1);
    admitted.slot = RouteSlot{reserved_};
  }
  // A replacing resolve claims too: its spec is held beside the one it
  // replaces until that one goes.
  auto claimed = budget_->claim(spec_bytes);
  // On refusal, a slot reserved above goes back as `admitted` is destroyed.
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  admitted.spec_bytes = std::move(*claimed);
  co_return admitted;
}

asio::awaitable<std::optional<ModelRouteEntry>> ModelRouteTable::find(const std::string& env_id) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  auto it = entries_.find(env_id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> ModelRouteTable::insert(std::string env_id, ModelRouteEntry entry, RouteSlot slot) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  entries_.insert_or_assign(std::move(env_id), std::move(entry));
  // The entry counts now; its room is given back only after, so a
  // concurrent admit never sees both missing.
  slot.release();
}

asio::awaitable<bool> ModelRouteTable::erase(const std::string& env_id) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  co_return entries_.erase(env_id) > 0;
}

asio::awaitable<bool> ModelRouteTable::erase_if_unchanged(const std::string& env_id,
                                                          const std::shared_ptr<const wire::EnvContract>& route_spec) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  auto it = entries_.find(env_id);
  // Lookup, comparison and erase share one guard, so no insert can replace the entry between them.
  if (it == entries_.end() || it->second.route_spec != route_spec) co_return false;
  entries_.erase(it);
  co_return true;
}

asio::awaitable<std::vector<std::string>> ModelRouteTable::env_ids() {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  co_return ids;
}

}  // namespace tavrel::model
