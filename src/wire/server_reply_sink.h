// ServerReplySink<Resp>: the replies of one admitted Join call, encoded and
// handed to gRPC by the coroutine that writes them.
//
// One write is in flight at a time: a write first takes up the outcome of
// the write before it (by then it has usually arrived, so a writer sleeps
// at most once per reply), then encodes its reply and starts it. A failed
// write, or a call that has ended, finishes the call as cancelled and fails
// every later write. A reply over the encoding limit is sent as its
// oversized_join_reply (an error reply under its request_id naming its
// length, trimmed to fit) and the stream goes on; only when that stand-in
// is over the limit too (a request id past it) does the call finish with
// the encoded-length status (that write still counts as taken). Every finish
// comes after the write in flight has completed, and only the first
// counts.
//
// Threads: writes from any thread, several at once, are taken one after
// another in the order they ask; the state is guarded by an async lock
// held across the wait for the previous outcome. A finish still waiting
// for a write runs as a small task on the call's executor.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "base/async_mutex.h"
#include "base/oneshot.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_status.h"
#include "wire/join_reply_writer.h"
#include "wire/message_limits.h"
#include "wire/oversized_reply.h"
#include "wire/proto_message.h"
#include "wire/server_call.h"

namespace tavrel::wire {

template <class Resp>
class ServerReplySink final : public JoinReplySink<Resp>,
                              public std::enable_shared_from_this<ServerReplySink<Resp>> {
 public:
  // `executor` runs a finish that must wait for a write (the call's strand).
  ServerReplySink(std::shared_ptr<ServerCall> call, MessageLimits limits, asio::any_io_executor executor)
      : call_(std::move(call)), limits_(limits), executor_(std::move(executor)) {}

  asio::awaitable<bool> write(Resp reply) override {
    auto self = this->shared_from_this();  // lives until the write is done
    // Uncontended (a session's only writer) the lock is taken without a
    // wait of its own.
    auto guard = order_.try_lock();
    if (!guard) {
      auto taken = co_await order_.lock();
      guard.emplace(std::move(taken));
    }
    if (over_) co_return false;
    if (writing_) {
      auto outcome = co_await writing_->recv();
      writing_.reset();
      if (!outcome || !*outcome) {
        stop(call_cancelled_status());
        co_return false;
      }
    }
    if (call_->ended().is_triggered()) {
      stop(call_cancelled_status());
      co_return false;
    }
    auto buffer = message_buffer_within(reply, limits_);
    if (!buffer) {
      // The request is answered with the refusal and the stream goes on;
      // only a stand-in that is itself too large (a request id past the
      // limit) ends the call, with the refusal of the reply itself.
      auto stand_in = message_buffer_within(oversized_join_reply(reply, buffer.error(), limits_), limits_);
      if (!stand_in) {
        stop(buffer.error());
        co_return true;
      }
      buffer = std::move(stand_in);
    }
    writing_ = call_->start_write(std::move(*buffer));
    if (!writing_) {
      over_ = true;
      co_return false;
    }
    co_return true;
  }

  // Status OK after the write in flight (cancelled if that write failed).
  void end() override {
    {
      auto guard = order_.try_lock();
      if (guard) {
        if (over_) return;
        if (!writing_) {
          stop(GrpcStatus{});
          return;
        }
        if (auto outcome = writing_->try_recv()) {
          writing_.reset();
          stop(*outcome && **outcome ? GrpcStatus{} : call_cancelled_status());
          return;
        }
      }
    }
    auto self = this->shared_from_this();  // named: see finish_later
    asio::co_spawn(executor_, finish_later(std::move(self)), asio::detached);
  }

  // Finishes the call with `status` once the write in flight is done
  // (cancelled instead if it failed); nothing when the call is already
  // finished here.
  asio::awaitable<void> finish_after_writes(GrpcStatus status) {
    auto self = this->shared_from_this();
    auto guard = co_await order_.lock();
    if (over_) co_return;
    if (writing_) {
      auto outcome = co_await writing_->recv();
      writing_.reset();
      if (!outcome || !*outcome) status = call_cancelled_status();
    }
    stop(status);
  }

  // Whether the stream takes no more replies. Exact for a sole writer
  // between its own writes.
  bool is_over() const { return over_; }

 private:
  static asio::awaitable<void> finish_later(std::shared_ptr<ServerReplySink> self) {
    GrpcStatus ok;  // named: g++ 12 destroys a temporary coroutine argument twice
    auto finishing = self->finish_after_writes(std::move(ok));
    co_await std::move(finishing);
  }

  void stop(const GrpcStatus& status) {
    over_ = true;
    call_->finish(status);
  }

  std::shared_ptr<ServerCall> call_;
  MessageLimits limits_;
  asio::any_io_executor executor_;
  base::AsyncMutex order_;
  // Guarded by order_.
  std::optional<base::OneshotReceiver<bool>> writing_;  // the outcome of the write in flight
  bool over_ = false;                                   // finished here or refused by the call
};

}  // namespace tavrel::wire
