/*
 * Reserves bytes against one shared atomic counter through a compare-and-swap loop, and hands each
 * reservation out as a move-only claim that subtracts it again.
 */
#include "model/engine/route_byte_budget.h"

#include <utility>

#include <fmt/format.h>

namespace tavrel::model {

RouteBytesClaim& RouteBytesClaim::operator=(RouteBytesClaim&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    bytes_ = other.bytes_;
  }
  return *this;
}

void RouteBytesClaim::release() {
  if (held_) held_->fetch_sub(bytes_);
  held_.reset();
}

std::expected<RouteBytesClaim, std::string> RouteByteBudget::claim(std::uint64_t bytes) {
  std::uint64_t now = held_->load();
  for (;;) {
    // Testing bytes first keeps the subtraction from wrapping. With a limit of 100 and 60 held, 40
    // fits and 41 is refused.
    if (bytes > limit_ || now > limit_ - bytes) {
      return std::unexpected(fmt::format(kRouteBytesLimitTemplate, limit_, bytes));
    }
    // A failed exchange reloads now, so the limit is tested again.
    if (held_->compare_exchange_weak(now, now + bytes)) return RouteBytesClaim(held_, bytes);
  }
}

wire::ServiceError route_bytes_refusal(std::string text) {
  return wire::ServiceError::model(wire::ServiceModelError{std::move(text), true});
}

bool is_route_bytes_refusal(const wire::ServiceError& error) {
  const auto* model = error.as<wire::ServiceModelError>();
  return model != nullptr && model->message.starts_with(kRouteBytesLimitPrefix);
}

}  // namespace tavrel::model
