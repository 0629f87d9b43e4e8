// ClientCall: one outgoing gRPC call over the generic stub, seen from the
// runtime's coroutines (the client-side twin of server_call.h).
//
// Every call, unary ones included, is made as a bidirectional call over
// grpc::ByteBuffer: on the wire the two are the same, and reading the reply
// stream ourselves lets a reply without a message be reported with this
// project's own status rather than gRPC C++'s.
//
// Every call is made on the process's ClientQueue (client_queue.h) with
// gRPC's asynchronous generic API: its operations complete where that queue
// is polled, on the thread of a caller waiting for the call or on the
// queue's poller thread, and each completion fulfils its operation's
// one-shot there.
//
// Ownership and lifetimes:
// - The call is shared by three owners: its `self_` reference (taken at
//   start, dropped once it is over, so no operation's tag outlives the
//   object), the ClientCallHandles of the coroutine side, and the
//   coroutines that hold the call while one of its operations is awaited (a
//   member coroutine only borrows `this`: await it only while holding the
//   call). The object, with its ClientContext and its reference to the
//   channel, goes with the last of them, which may be a tag run on the
//   poller thread.
// - The call is over once its status is in, every operation started on it
//   has come back from the queue, and this side has released it. The
//   release (from finish, cancel or the last handle) happens once; no
//   operation starts after it. Operations start under `mutex_`, which also
//   counts those on the queue; a tag takes it only to count its operation
//   back, never while it fulfils a one-shot.
// - At the start the call sends its headers and asks for the server's and
//   for its final status. A write asked before the headers went out waits
//   for them (gRPC sends both through one operation slot) and is started by
//   the tag that reports them.
// - When the call is over its status is recorded, the one-shots still
//   waiting are failed, `ended_` and `done_` fire and `self_` is dropped;
//   nothing is touched after that.
// - cancel() once the call is over does nothing; before that, it asks gRPC
//   to cancel (TryCancel on a call that has just ended is harmless) and
//   releases the call. The status arrives only once every reply has been
//   read or the call is cancelled, so finish() is for a call read to its
//   end, answered without headers, or cancelled.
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
#include <grpcpp/generic/generic_stub.h>

#include "base/cancel_signal.h"
#include "base/oneshot.h"
#include "wire/completion_queue_waiter.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"

namespace tavrel::wire {

class ClientCall final {
 public:
  // Starts a call of `path` on `channel` with `metadata`, which the caller
  // has checked with is_sendable_metadata.
  static std::shared_ptr<ClientCall> start(const std::shared_ptr<grpc::Channel>& channel,
                                           const std::string& path, const GrpcMetadata& metadata);

  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;
  ~ClientCall();

  // True once the server's headers arrived; false for a trailers-only answer
  // or a call that failed before any answer.
  asio::awaitable<bool> initial_metadata();
  // The server's headers; meaningful once initial_metadata() gave true.
  GrpcMetadata server_initial_metadata() const;

  // The next reply message (see ServerCall::read for the limit). At the end
  // of the replies the call's final status decides: OK gives nullopt, any
  // other status is the error.
  asio::awaitable<RawInboundItem> read(std::size_t limit);

  // Sends one message; false once the call is over.
  asio::awaitable<bool> write(grpc::ByteBuffer message);
  // Starts sending one message and returns what reports its outcome (true:
  // written), or nullopt once the call is over. For a writer that has other
  // waiting to do first: awaiting an outcome that has already arrived does
  // not suspend. One write at a time: the outcome must be in before the
  // next write starts.
  std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message);
  // Closes the sending side; false once the call is over.
  asio::awaitable<bool> writes_done();
  // Starts closing the sending side and returns what reports its outcome,
  // or nullopt once the call is over. Counts as a write: the outcome of the
  // write before it must be in.
  std::optional<base::OneshotReceiver<bool>> start_writes_done();

  // Gives up further operations and waits for the call's final status
  // (which gRPC gives only once every reply was read or the call was
  // cancelled).
  asio::awaitable<GrpcStatus> finish();

  // Cancels the call. `local` (when given) replaces the status the call ends
  // with, for failures found on this side (a request over the limit).
  void cancel(std::optional<GrpcStatus> local = std::nullopt);

  // Fires when the call is over or this side gave it up.
  const base::CancelSignal& ended() const { return ended_; }

 private:
  // The tag of one kind of operation: its completion calls `on`.
  class OpTag final : public CqTag {
   public:
    using Handler = void (ClientCall::*)(bool ok);
    OpTag(ClientCall& call, Handler on) : call_(call), on_(on) {}
    void complete(bool ok) override { (call_.*on_)(ok); }

   private:
    ClientCall& call_;
    Handler on_;
  };

  // The write asked before the headers went out.
  enum class QueuedWrite { kNone, kMessage, kClose };

  ClientCall() = default;
  void on_started(bool ok);
  void on_initial_metadata(bool ok);
  void on_read(bool ok);
  void on_written(bool ok);
  void on_finished(bool ok);
  // Counts one operation back (under mutex_) and takes `slot`'s sender;
  // then fulfils it and ends the call when that was its last operation.
  void complete_op(std::optional<base::OneshotSender<bool>>& slot, bool ok);
  // Starts the write slot's operation (under mutex_).
  void start_write_locked(QueuedWrite what);
  // True, once, when the call has just become over (under mutex_).
  bool take_over_locked();
  // Records the status, fires the signals, drops self_.
  void end_call();
  void release();
  GrpcStatus final_status();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  // Lives in the call's arena, so it goes before the context.
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  std::shared_ptr<ClientCall> self_;  // keeps the call alive until it is over
  base::CancelSignal ended_;

  OpTag start_tag_{*this, &ClientCall::on_started};
  OpTag metadata_tag_{*this, &ClientCall::on_initial_metadata};
  OpTag read_tag_{*this, &ClientCall::on_read};
  OpTag write_tag_{*this, &ClientCall::on_written};
  OpTag finish_tag_{*this, &ClientCall::on_finished};

  std::mutex mutex_;       // guards the block below and the starting of operations
  bool released_ = false;  // this side gave the call up: start nothing more
  int on_queue_ = 0;       // operations started whose tags have not come back
  bool headers_sent_ = false;  // the start's tag is back: writes may go
  bool status_in_ = false;     // the finish tag is back
  bool over_ = false;          // end_call has been decided
  QueuedWrite queued_write_ = QueuedWrite::kNone;

  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  grpc::Status finish_status_;  // written by gRPC when the finish tag comes back
  std::optional<base::OneshotSender<bool>> read_done_;
  std::optional<base::OneshotSender<bool>> write_done_;
  std::optional<base::OneshotSender<bool>> metadata_done_;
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
// most `limit`; true when none is left. A call's last tag may run on the
// queue's poller thread and then resume the call's waiters on their
// executors, so a
// runtime must not be destroyed while a call of its coroutines is still
// open: owners that tear a runtime down (tests, short-lived programs) end
// their calls (drop the clients, shut the servers down), then wait here.
bool wait_for_client_calls(std::chrono::milliseconds limit);

}  // namespace tavrel::wire
