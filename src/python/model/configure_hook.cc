#include "python/model/configure_hook.h"

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "python/adapters/served_route.h"
#include "python/core/gil.h"
#include "python/server/blocking_calls.h"

namespace tavrel::python {
namespace configure_hook_detail {

using ConfigureOutcome = std::expected<std::optional<model::ServedRoute>, wire::ServiceError>;

wire::ServiceError configure_panicked(std::string_view text) {
  return wire::ServiceError::internal(fmt::format("configure task panicked: {}", text));
}

}  // namespace configure_hook_detail

asio::awaitable<std::expected<std::optional<model::ServedRoute>, wire::ServiceError>> PyConfigureHook::configure(
    const std::string&, const wire::EnvContract& contract) {
  using configure_hook_detail::ConfigureOutcome;
  if (runtime_.is_shut_down()) {
    co_return std::unexpected(configure_hook_detail::configure_panicked(
        base::RuntimeError{base::RuntimeError::Code::kShutDown, {}}.message()));
  }
  // The new reference to configure_fn is taken on the blocking thread, not
  // here: waiting for the interpreter lock would stall an executor thread
  // for as long as some Python call holds it.
  auto work = [self = shared_from_this(), spec = contract]() mutable -> ConfigureOutcome {
    PyRef callable;
    {
      GilAcquire gil(GilAcquire::UnlessExiting{});
      if (!gil.held()) return std::unexpected(wire::ServiceError::internal(std::string(kInterpreterFinalizingText)));
      callable = self->configure_fn_.share();
    }
    auto route = extract_served_route(std::move(callable), std::move(spec));
    if (!route) return std::unexpected(wire::ServiceError::internal(std::move(route.error())));
    return std::move(*route);
  };
  try {
    // Created apart from the co_await: g++ 12 destroys non-trivial
    // temporaries of a co_await expression twice.
    auto pending = runtime_.run_blocking(std::move(work));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return std::unexpected(configure_hook_detail::configure_panicked(e.what()));
  } catch (...) {
    co_return std::unexpected(configure_hook_detail::configure_panicked("unknown exception"));
  }
}

}  // namespace tavrel::python
