// A JoinReplyWriter whose replies go into a bounded channel instead of a
// gRPC call: what a service's Join machinery is driven with where no call
// exists (its own tests), read as the adaptor would read a JoinStream.
//
// A write waits while the channel is full and fails once its receiver is
// gone; the channel ends when the last copy of the writer is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/bounded_channel.h"
#include "wire/join_reply_writer.h"
#include "wire/service_interfaces.h"

namespace tavrel::wire {

template <class Resp>
class ChannelReplySink final : public JoinReplySink<Resp> {
 public:
  explicit ChannelReplySink(base::BoundedSender<JoinStreamItem<Resp>> sender) : sender_(std::move(sender)) {}

  asio::awaitable<bool> write(Resp reply) override {
    std::optional<base::BoundedSender<JoinStreamItem<Resp>>> sender;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
    }
    if (!sender) co_return false;
    // Named: g++ 12 destroys a temporary handed to a coroutine twice.
    JoinStreamItem<Resp> item(std::move(reply));
    auto sending = sender->send(std::move(item));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  void end() override {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<base::BoundedSender<JoinStreamItem<Resp>>> sender_;
};

// A writer into a channel of `capacity` replies, and the channel's
// receiving end.
template <class Resp>
std::pair<JoinReplyWriter<Resp>, JoinStream<Resp>> make_join_reply_channel(std::size_t capacity) {
  auto [sender, receiver] = base::make_bounded_channel<JoinStreamItem<Resp>>(capacity);
  auto sink = std::make_shared<ChannelReplySink<Resp>>(std::move(sender));
  return {JoinReplyWriter<Resp>(std::move(sink)), std::move(receiver)};
}

}  // namespace tavrel::wire
