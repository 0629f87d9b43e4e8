// Holding a reset request as one operation.
#include "env/server/internal/box_env_reset_adapter.h"

#include <utility>

#include "env/server/internal/reset_adapter.h"

namespace tavrel::env {

asio::awaitable<AdapterResult<wire::env_pb::ResetResponse>> box_env_reset_adapter(
    ServedEnv& served, wire::env_pb::ResetRequest request, ResetAdapter adapter,
    const base::Clock& clock) {
  // A coroutine of its own (not a plain forward of the adapter's awaitable),
  // so the request lives in this frame until the adapter has taken it.
  if (adapter == ResetAdapter::Subset) {
    co_return co_await reset_subset_service(served, std::move(request), clock);
  }
  co_return co_await reset_service(served, std::move(request), clock);
}

}  // namespace tavrel::env
