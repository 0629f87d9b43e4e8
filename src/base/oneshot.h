// One-shot channel: a single value from one task to another.
//
// The reply path of a request: the requester keeps the receiver and awaits
// it, whoever serves the request keeps the sender. Either side may give up:
//   - a send after the receiver is gone reports false (the value is dropped);
//   - a sender destroyed without sending makes the receiver see
//     OneshotError::kSenderDropped ("sender dropped").
// The two ends may live on different executors and threads. The receiver's
// wait honours asio cancellation (throwing operation_aborted); a value sent
// but not yet received stays in the channel.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "base/async_waiter.h"

namespace tavrel::base {

enum class OneshotError { kSenderDropped };

// "sender dropped".
constexpr std::string_view oneshot_error_message(OneshotError) { return "sender dropped"; }

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotState {
 public:
  bool put(T value) {
    std::shared_ptr<AsyncWaiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || done_) return false;
      value_.emplace(std::move(value));
      done_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->claim();
    return true;
  }

  void sender_gone() {
    std::shared_ptr<AsyncWaiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->claim();
  }

  // The value to drop (if any) is handed to the caller so that it dies
  // outside the lock.
  std::optional<T> receiver_gone() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    return std::exchange(value_, std::nullopt);
  }

  bool receiver_gone_now() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // Set once a value was sent or the sender went away.
  bool take_if_done(std::expected<T, OneshotError>& out) {
    std::lock_guard lock(mutex_);
    if (!done_) return false;
    if (value_) {
      out = std::move(*value_);
      value_.reset();
    } else {
      out = std::unexpected(OneshotError::kSenderDropped);
    }
    return true;
  }

  asio::awaitable<std::expected<T, OneshotError>> wait(std::shared_ptr<OneshotState> self) {
    std::expected<T, OneshotError> out = std::unexpected(OneshotError::kSenderDropped);
    for (;;) {
      std::shared_ptr<AsyncWaiter> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!done_) {
          waiter = AsyncWaiter::make();
          waiter->on_cancelled([weak = std::weak_ptr<OneshotState>(self), w = waiter.get()] {
            if (auto s = weak.lock()) s->forget(w);
          });
          waiter_ = waiter;
        }
      }
      if (!waiter) break;
      bool claimed = co_await waiter->wait();
      if (!claimed) throw asio::system_error(asio::error::operation_aborted);
    }
    take_if_done(out);
    co_return out;
  }

 private:
  void forget(const AsyncWaiter* waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_.get() == waiter) waiter_.reset();
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool done_ = false;  // a value was sent or the sender went away
  bool receiver_gone_ = false;
  std::shared_ptr<AsyncWaiter> waiter_;
};

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (state_) state_->sender_gone();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Without a send, the receiver sees "sender dropped".
  ~OneshotSender() {
    if (state_) state_->sender_gone();
  }

  // Delivers `value`; false when the receiver is gone (the value is dropped)
  // or a value was already sent.
  bool send(T value) { return state_->put(std::move(value)); }

  // True once the receiver is gone: the requester no longer wants the reply.
  bool is_closed() const { return state_->receiver_gone_now(); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<OneshotState<T>> state_;  // null only after a move
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->receiver_gone();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (state_) state_->receiver_gone();
  }

  // The sent value, or kSenderDropped once the sender is gone without
  // sending. The value can be received once; a second recv sees
  // kSenderDropped.
  asio::awaitable<std::expected<T, OneshotError>> recv() {
    auto state = state_;
    co_return co_await state->wait(state);
  }

  // The value if it has arrived; nullopt while the sender may still send.
  std::optional<std::expected<T, OneshotError>> try_recv() {
    std::expected<T, OneshotError> out = std::unexpected(OneshotError::kSenderDropped);
    if (!state_->take_if_done(out)) return std::nullopt;
    return out;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<OneshotState<T>> state_;  // null only after a move
};

// A fresh one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavrel::base
