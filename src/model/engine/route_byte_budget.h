// RouteByteBudget: how many bytes the routes of one model server may hold
// (the route specs its route table keeps and the served routes, plans
// included, its engine keeps), and RouteBytesClaim, one route's share.
//
// Anyone who reaches a model server's port may resolve routes, and a route
// costs what its spec makes it cost: a Dict observation of 100,000 keys is
// some megabytes of spec and again of plan. The count of routes alone
// (kMaxModelRoutes) does not bound that. A route claims its bytes before
// it is kept; a claim past the limit is refused with kRouteBytesLimitTemplate,
// so the server never holds more. A claim is given back when it is
// destroyed, which the holders tie to the end of the claimed record itself:
// the bytes count until the memory is given back.
//
// Threads: claims are made and given back from any thread (one atomic
// counter); a claim may outlive its budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "wire/service_error.h"

namespace tavrel::model {

// The default bound of a server's route bytes: 1 GiB. A route of ordinary
// spaces holds some kilobytes (an image Box with elementwise bounds a few
// megabytes), so thousands of routes fit; a route over a Dict of 100,000
// keys (about 17 MB held) fits some sixty times, where the route count
// alone let 2,048 of them take 35 GB.
inline constexpr std::uint64_t kMaxModelRouteBytes = std::uint64_t{1} << 30;

// The refusal of a route whose bytes do not fit; {} are the bound and the
// route's bytes.
inline constexpr std::string_view kRouteBytesLimitPrefix = "model server route memory limit reached: ";
inline constexpr std::string_view kRouteBytesLimitTemplate =
    "model server route memory limit reached: its routes hold at most {} bytes and this route needs {} more; "
    "release a route (or end the Join stream that resolved it) before resolving another";

class RouteBytesClaim {
 public:
  RouteBytesClaim() = default;
  RouteBytesClaim(std::shared_ptr<std::atomic<std::uint64_t>> held, std::uint64_t bytes)
      : held_(std::move(held)), bytes_(bytes) {}
  RouteBytesClaim(RouteBytesClaim&& other) noexcept = default;
  RouteBytesClaim& operator=(RouteBytesClaim&& other) noexcept;
  RouteBytesClaim(const RouteBytesClaim&) = delete;
  RouteBytesClaim& operator=(const RouteBytesClaim&) = delete;
  ~RouteBytesClaim() { release(); }

  std::uint64_t bytes() const { return held_ ? bytes_ : 0; }
  void release();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> held_;  // null: claims nothing
  std::uint64_t bytes_ = 0;
};

class RouteByteBudget {
 public:
  explicit RouteByteBudget(std::uint64_t limit = kMaxModelRouteBytes) : limit_(limit) {}

  // `bytes` more held, or the refusal text when they would pass the limit.
  std::expected<RouteBytesClaim, std::string> claim(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_->load(); }

 private:
  const std::uint64_t limit_;
  std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The engine's refusal of a served route past its budget: a Model error,
// recoverable (a retry once routes are released may fit), with the text.
wire::ServiceError route_bytes_refusal(std::string text);
// Whether `error` is such a refusal.
bool is_route_bytes_refusal(const wire::ServiceError& error);

}  // namespace tavrel::model
