// The two ends of a channel over a ChannelState, as both channel kinds share
// them: how a sender handle counts itself in and out, and the whole
// receiving side (recv, try_recv, close, and closing on destruction).
//
// BoundedSender/UnboundedSender and BoundedReceiver/UnboundedReceiver derive
// from these and add only what differs: how a send behaves and how the pair is
// made. The bases are not used on their own (their constructors and
// destructors are protected), so a handle is never sliced or destroyed
// through a base pointer. Like the state, every member may be called from any
// thread; only one recv may wait at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "base/channel_state.h"

namespace tavrel::base {

// Why try_recv returned no value.
enum class TryRecvError { kEmpty, kClosed };

// "channel empty" / "channel closed".
constexpr std::string_view try_recv_error_message(TryRecvError e) {
  return e == TryRecvError::kEmpty ? "channel empty" : "channel closed";
}

// What recv_until returns when its signal fired first.
struct RecvStopped {};

// A counted sender handle: every live copy keeps the sending side open; the
// last one going away lets the receiver drain, then see closed.
template <class T>
class ChannelSenderBase {
 public:
  ChannelSenderBase(const ChannelSenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  ChannelSenderBase(ChannelSenderBase&&) noexcept = default;
  // Both assignments release the handle given up when the assignment ends,
  // not when the moved-from source dies, so a last sender replaced by a move
  // closes the sending side at once.
  ChannelSenderBase& operator=(const ChannelSenderBase& other) {
    ChannelSenderBase copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  ChannelSenderBase& operator=(ChannelSenderBase&& other) noexcept {
    ChannelSenderBase taken(std::move(other));
    std::swap(state_, taken.state_);
    return *this;
  }

  // True once the receiver is closed or gone.
  bool is_closed() const { return state_->receiver_closed(); }

 protected:
  explicit ChannelSenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  ~ChannelSenderBase() {
    if (state_) state_->drop_sender();
  }

  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

// The single receiver of a channel.
template <class T>
class ChannelReceiverBase {
 public:
  ChannelReceiverBase(ChannelReceiverBase&&) noexcept = default;
  // Drops the channel this receiver held before taking over the other's.
  ChannelReceiverBase& operator=(ChannelReceiverBase&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiverBase(const ChannelReceiverBase&) = delete;
  ChannelReceiverBase& operator=(const ChannelReceiverBase&) = delete;

  // The next value; nullopt once every sender is gone (or the channel is
  // closed) and the queue is drained. One recv at a time. A cancelled recv
  // throws operation_aborted and takes no value.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;  // the receiver may be moved while the recv waits
    co_return co_await state->pop();
  }

  // recv() raced against `stop` by one waiter: index 1 once `stop` has
  // fired (it wins over a queued value; no value is taken), else recv()'s
  // result at index 0. Nothing is cancelled and nothing throws on either
  // outcome; an asio cancellation of the wait throws operation_aborted and
  // takes no value.
  asio::awaitable<std::variant<std::optional<T>, RecvStopped>> recv_until(const CancelSignal& stop) {
    auto state = state_;
    auto got = co_await state->pop_until(stop);
    if (!got) co_return std::variant<std::optional<T>, RecvStopped>(std::in_place_index<1>);
    co_return std::variant<std::optional<T>, RecvStopped>(std::in_place_index<0>, std::move(*got));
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

  // Stops the senders (now and later; senders waiting for room fail) while
  // keeping the queued values receivable.
  void close() { state_->close(); }

  std::size_t size() const { return state_->size(); }
  // Sends blocked on a full queue right now.
  std::size_t waiting_senders() const { return state_->waiting_senders(); }

 protected:
  explicit ChannelReceiverBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // Closes the channel and drops the queued values; senders waiting for room
  // fail.
  ~ChannelReceiverBase() {
    if (state_) state_->drop_receiver();
  }

  std::shared_ptr<ChannelState<T>> state_;  // null only after a move
};

}  // namespace tavrel::base
