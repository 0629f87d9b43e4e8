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

#include "base/channel_ends.h"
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

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity);

// Copies are further senders, and is_closed comes with them, from
// ChannelSenderBase.
template <class T>
class BoundedSender : public ChannelSenderBase<T> {
 public:
  // Queues `value`, waiting while the channel is full. Fails with the value
  // once the receiver is closed or gone (also while waiting).
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto state = this->state_;  // the sender may be moved while the send waits
    if (co_await state->push(value)) co_return std::expected<void, SendError<T>>{};
    co_return std::unexpected(SendError<T>{std::move(value)});
  }

  // Queues `value` only if there is room now.
  std::expected<void, TrySendError<T>> try_send(T value) {
    switch (this->state_->try_push(value)) {
      case ChannelState<T>::PushResult::kSent:
        return {};
      case ChannelState<T>::PushResult::kFull:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)});
      case ChannelState<T>::PushResult::kClosed:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)});
  }

  std::size_t capacity() const { return this->state_->capacity(); }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<ChannelState<T>> state)
      : ChannelSenderBase<T>(std::move(state)) {}
};

// recv, try_recv, close and size come from ChannelReceiverBase; destroying
// the receiver closes the channel, drops the queued values and fails the
// senders waiting for room.
template <class T>
class BoundedReceiver : public ChannelReceiverBase<T> {
 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<ChannelState<T>> state)
      : ChannelReceiverBase<T>(std::move(state)) {}
};

// A channel holding up to `capacity` values (0 is taken as 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace tavrel::base
