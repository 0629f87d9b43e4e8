// ClientCall: one outgoing gRPC call over the generic stub, seen from the
// runtime's coroutines (the client-side twin of server_call.h).
//
// Every call, unary ones included, is made as a bidirectional call over
// grpc::ByteBuffer: on the wire the two are the same, and reading the reply
// stream ourselves lets a reply without a message be reported with this
// project's own status rather than gRPC C++'s.
//
// Two ways of making it, one behaviour: a call started by a thread that
// runs its own call (a handler of a CallerLoop, base::CallerTask: a Python
// client's step) is made on the process's ClientQueue with gRPC's
// asynchronous API, so its completions run on that thread while it polls
// the queue (queued_client_call.h); a call started on an executor thread
// is made with gRPC's callback API, whose completions come from gRPC's own
// threads straight to the executor (callback_client_call.h). The way is
// chosen at the start and kept for the call's life.
//
// Ownership: each call keeps itself alive until gRPC is done with it (its
// last completion), whoever else holds it: the ClientCallHandles of the
// coroutine side, and the coroutines that hold the call while one of its
// operations is awaited (a member coroutine only borrows `this`: await it
// only while holding the call). The object, with its ClientContext and its
// reference to the channel, goes with the last of them. The status arrives
// only once every reply has been read or the call is cancelled, so finish()
// is for a call read to its end, answered without headers, or cancelled.
// cancel() once the call is over does nothing.
// Threads: one read and one write at a time, from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/cancel_signal.h"
#include "base/oneshot.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"

namespace tavrel::wire {

class ClientCall {
 public:
  // Starts a call of `path` on `channel` with `metadata`, which the caller
  // has checked with is_sendable_metadata.
  static std::shared_ptr<ClientCall> start(const std::shared_ptr<grpc::Channel>& channel,
                                           const std::string& path, const GrpcMetadata& metadata);

  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
  virtual ~ClientCall() = default;

  // True once the server's headers arrived; false for a trailers-only answer
  // or a call that failed before any answer.
  asio::awaitable<bool> initial_metadata();
  // The server's headers; meaningful once initial_metadata() gave true.
  GrpcMetadata server_initial_metadata() const;

  // The next reply message (see ServerCall::read for the limit). At the end
  // of the replies the call's final status decides: OK gives nullopt, any
  // other status is the error.
  virtual asio::awaitable<RawInboundItem> read(std::size_t limit) = 0;

  // Sends one message; false once the call is over.
  asio::awaitable<bool> write(grpc::ByteBuffer message);
  // Starts sending one message and returns what reports its outcome (true:
  // written), or nullopt once the call is over. For a writer that has other
  // waiting to do first: awaiting an outcome that has already arrived does
  // not suspend. One write at a time: the outcome must be in before the
  // next write starts.
  virtual std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message) = 0;
  // Closes the sending side; false once the call is over.
  asio::awaitable<bool> writes_done();
  // Starts closing the sending side and returns what reports its outcome,
  // or nullopt once the call is over. Counts as a write: the outcome of the
  // write before it must be in.
  virtual std::optional<base::OneshotReceiver<bool>> start_writes_done() = 0;

  // Gives up further operations and waits for the call's final status
  // (which gRPC gives only once every reply was read or the call was
  // cancelled).
  asio::awaitable<GrpcStatus> finish();

  // Cancels the call. `local` (when given) replaces the status the call ends
  // with, for failures found on this side (a request over the limit).
  void cancel(std::optional<GrpcStatus> local = std::nullopt);

  // Fires when the call is over or this side gave it up.
  const base::CancelSignal& ended() const { return ended_; }

 protected:
  ClientCall() = default;

  // This side gives the call up: nothing starts after it; once, from
  // finish, cancel or the last handle.
  virtual void release() = 0;

  // Takes the channel and the request's metadata, before the call starts.
  void prepare(const std::shared_ptr<grpc::Channel>& channel, const GrpcMetadata& metadata);
  // The server's headers are in (`received`) or will not come.
  void metadata_known(bool received);
  // The call is over with gRPC's `status`: fails the one-shots still
  // waiting and fires `ended_` and `done_`. Nothing may be on its way.
  void record_end(const grpc::Status& status);
  // Drops the call's own reference, possibly the last (`self` is the
  // call's own: nothing of the call is touched after), then counts the call
  // closed: whoever waits for the count to reach zero may tear down what
  // the call's context and channel depend on.
  static void let_go(std::shared_ptr<ClientCall> self);
  // What read() gives once its operation came back (`ok`: with a message
  // in `buffer`).
  asio::awaitable<RawInboundItem> reply_or_end(bool ok, grpc::ByteBuffer& buffer, std::size_t limit);

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  base::CancelSignal ended_;

  std::optional<base::OneshotSender<bool>> read_done_;
  std::optional<base::OneshotSender<bool>> write_done_;
  std::optional<base::OneshotSender<bool>> metadata_done_;

 private:
  GrpcStatus final_status();

  std::optional<base::OneshotReceiver<bool>> metadata_result_;  // taken by the one waiter
  std::atomic<int> metadata_state_{-1};  // -1 not yet, 0 none, 1 received

  mutable std::mutex status_mutex_;  // guards the two below; never held across gRPC calls
  std::optional<grpc::Status> status_;
  std::optional<GrpcStatus> local_status_;
  base::CancelSignal done_;  // the call is over: status_ is set
};

// The coroutine side's hold on a call: the last handle dropped cancels the
// call if it is still running.
class ClientCallHandle {
 public:
  explicit ClientCallHandle(std::shared_ptr<ClientCall> call) : call_(std::move(call)) {}
  ClientCallHandle(const ClientCallHandle&) = delete;
  ClientCallHandle& operator=(const ClientCallHandle&) = delete;
  ~ClientCallHandle() { call_->cancel(); }
  ClientCall& operator*() const { return *call_; }
  ClientCall* operator->() const { return call_.get(); }
  const std::shared_ptr<ClientCall>& call() const { return call_; }

 private:
  std::shared_ptr<ClientCall> call_;
};

// Waits until every ClientCall of the process is over and destroyed, at
// most `limit`; true when none is left. A call's last completion may come
// on a gRPC thread or the client queue's poller and then resume the call's
// waiters on their executors, so a runtime must not be destroyed while a
// call of its coroutines is still open: owners that tear a runtime down
// (tests, short-lived programs) end their calls (drop the clients, shut the
// servers down), then wait here.
bool wait_for_client_calls(std::chrono::milliseconds limit);

namespace client_call_internal {

// The process-wide count of calls started and not yet destroyed.
void count_call_open();
void count_call_closed();

// Sends `value` through the slot's sender, if any, and empties the slot.
void fulfil(std::optional<base::OneshotSender<bool>>& slot, bool value);

}  // namespace client_call_internal

}  // namespace tavrel::wire
