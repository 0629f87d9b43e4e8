#include "model/server/model_route_table.h"

#include <utility>

namespace tavrel::model {

asio::awaitable<std::optional<ModelRouteEntry>> ModelRouteTable::find(const std::string& env_id) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  auto it = entries_.find(env_id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> ModelRouteTable::insert(std::string env_id, ModelRouteEntry entry) {
  auto locking = mutex_.lock();
  base::AsyncMutexGuard guard = co_await std::move(locking);
  entries_.insert_or_assign(std::move(env_id), std::move(entry));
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
