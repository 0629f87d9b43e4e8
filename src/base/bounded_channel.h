// Bounded multi-producer, single-consumer channel for coroutines.
//
// Back-pressure between tasks: a sender waits while the queue holds
// `capacity` values. Close rules that the services rely on:
//   - once the receiver is closed or destroyed, every send fails and hands the
//     value back, including sends already waiting for room;
//   - once every sender is destroyed, the receiver still gets every queued
//     value, then sees the end (nullopt).
// Senders and the receiver may live on different executors and threads; a
// waiting side resumes on its own coroutine's executor. Waits honour asio
// cancellation (throwing operation_aborted); a cancelled send queues nothing
// and a cancelled recv takes nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "base/channel_state.h"

namespace tavrel::base {

// A send that failed because the receiver is closed or gone; carries the
// value back to the sender.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view message() { return "channel closed"; }
};

// A try_send that could not queue its value, with the value handed back.
template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
  std::string_view message() const { return kind == Kind::kFull ? "channel full" : "channel closed"; }
};

// Why try_recv returned no value.
enum class TryRecvError { kEmpty, kClosed };

// "channel empty" / "channel closed".
constexpr std::string_view try_recv_error_message(TryRecvError e) {
  return e == TryRecvError::kEmpty ? "channel empty" : "channel closed";
}

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity);

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value`, waiting while the channel is full. Fails with the value
  // once the receiver is closed or gone (also while waiting).
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto state = state_;  // the sender may be moved while the send waits
    if (co_await state->push(value)) co_return std::expected<void, SendError<T>>{};
    co_return std::unexpected(SendError<T>{std::move(value)});
  }

  // Queues `value` only if there is room now.
  std::expected<void, TrySendError<T>> try_send(T value) {
    switch (state_->try_push(value)) {
      case ChannelState<T>::PushResult::kSent:
        return {};
      case ChannelState<T>::PushResult::kFull:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)});
      case ChannelState<T>::PushResult::kClosed:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)});
  }

  // True once the receiver is closed or gone.
  bool is_closed() const { return state_->receiver_closed(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  // Closes the channel and drops the queued values; blocked senders fail.
  ~BoundedReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The next value; nullopt once closed and drained. One recv at a time.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    co_return co_await state->pop();
  }

  // The next value if one is queued now.
  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    switch (state_->try_pop(out)) {
      case ChannelState<T>::PopResult::kValue:
        return std::move(*out);
      case ChannelState<T>::PopResult::kEmpty:
        return std::unexpected(TryRecvError::kEmpty);
      case ChannelState<T>::PopResult::kClosed:
        break;
    }
    return std::unexpected(TryRecvError::kClosed);
  }

  // Stops the senders (now and later) while keeping the queued values
  // receivable.
  void close() { state_->close(); }

  std::size_t size() const { return state_->size(); }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

// A channel holding up to `capacity` values (0 is taken as 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace tavrel::base
