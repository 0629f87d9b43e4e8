// The Join stream's request semaphore.
#include "model/server/internal/join_permits.h"

#include <algorithm>
#include <utility>

namespace tavrel::model {

JoinPermit& JoinPermit::operator=(JoinPermit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first, or overwriting the pointer would lose it for good.
    if (permits_) permits_->release();
    permits_ = std::move(other.permits_);
  }
  return *this;
}

JoinPermit::~JoinPermit() {
  if (permits_) permits_->release();
}

std::shared_ptr<JoinPermits> JoinPermits::make(std::size_t permits) { return std::make_shared<JoinPermits>(permits); }

asio::awaitable<JoinPermit> JoinPermits::acquire() {
  auto self = shared_from_this();
  std::shared_ptr<base::AsyncWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // A newcomer may not overtake queued waiters, which keeps grants in arrival order.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return JoinPermit(std::move(self));
    }
    waiter = base::AsyncWaiter::make();
    // The semaphore's queue owns the waiter and the waiter owns this callback, so a strong pointer
    // here would form a cycle. The raw pointer is only compared, never dereferenced.
    waiter->on_cancelled([weak = weak_from_this(), w = waiter.get()] {
      if (auto permits = weak.lock()) permits->forget(w);
    });
    waiters_.push_back(waiter);
  }
  const bool granted = co_await waiter->wait();
  if (!granted) throw asio::system_error(asio::error::operation_aborted);
  co_return JoinPermit(std::move(self));  // handed over by release
}

std::size_t JoinPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void JoinPermits::release() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter that can no longer be claimed is skipped. With one such waiter ahead of a live one,
    // the live one gets the permit and available_ stays 0.
    if (next->claim()) return;  // the permit passes to the waiter
  }
  ++available_;
}

void JoinPermits::forget(const base::AsyncWaiter* waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
}

}  // namespace tavrel::model
