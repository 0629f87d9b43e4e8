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
#include "base/channel_ends.h"
#include "base/channel_state.h"

namespace tavrel::base {

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel();

// Copies are further senders, and is_closed comes with them, from
// ChannelSenderBase.
template <class T>
class UnboundedSender : public ChannelSenderBase<T> {
 public:
  // Queues `value` and returns true; once the receiver is closed or gone the
  // value is dropped and the result is false.
  bool send(T value) {
    return this->state_->try_push(value) == ChannelState<T>::PushResult::kSent;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<ChannelState<T>> state)
      : ChannelSenderBase<T>(std::move(state)) {}
};

// recv, try_recv, close and size come from ChannelReceiverBase; destroying
// the receiver closes the channel and drops the queued values.
template <class T>
class UnboundedReceiver : public ChannelReceiverBase<T> {
 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<ChannelState<T>> state)
      : ChannelReceiverBase<T>(std::move(state)) {}
};

// A channel without a capacity limit.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<ChannelState<T>>(ChannelState<T>::kUnbounded);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace tavrel::base
