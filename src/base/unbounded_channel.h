// Unbounded multi-producer, single-consumer channel for coroutines.
//
// For event streams whose producers must never wait (session activity,
// shutdown notices): `send` is a plain function that never blocks and, once
// the receiver is closed or gone, quietly drops the value and reports false.
// The receiver drains every queued value after the last sender is gone, then
// sees the end (nullopt). Senders and the receiver may live on different
// executors and threads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/bounded_channel.h"
#include "base/channel_state.h"

namespace tavrel::base {

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel();

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() {
    if (state_) state_->drop_sender();
  }

  // Queues `value` and returns true; once the receiver is closed or gone the
  // value is dropped and the result is false.
  bool send(T value) {
    return state_->try_push(value) == ChannelState<T>::PushResult::kSent;
  }

  // True once the receiver is closed or gone.
  bool is_closed() const { return state_->receiver_closed(); }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  // Closes the channel and drops the queued values.
  ~UnboundedReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The next value; nullopt once every sender is gone (or the channel is
  // closed) and the queue is drained. One recv at a time.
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

  // Makes later sends fail while keeping the queued values receivable.
  void close() { state_->close(); }

  std::size_t size() const { return state_->size(); }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

// A channel without a capacity limit.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<ChannelState<T>>(ChannelState<T>::kUnbounded);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tavrel::base
