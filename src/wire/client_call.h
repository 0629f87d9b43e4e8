// ClientCall: one outgoing gRPC call over the generic stub, seen from the
// runtime's coroutines (the client-side twin of server_call.h).
//
// Every call, unary ones included, is made as a bidirectional call over
// grpc::ByteBuffer: on the wire the two are the same, and reading the reply
// stream ourselves lets a reply without a message be reported with this
// project's own status rather than gRPC C++'s.
//
// Ownership and lifetimes:
// - The reactor is the ClientCall itself, shared by three owners: its
//   `self_` reference (taken at start, dropped in OnDone, so gRPC never sees
//   a reactor freed before its last callback), the ClientCallHandles of the
//   coroutine side, and the coroutines that hold the call while one of its
//   operations is awaited (a member coroutine only borrows `this`: await
//   it only while holding the call). The object, with its ClientContext and
//   its reference to the channel, goes with the last of them, which may be
//   OnDone on a gRPC thread: releasing a channel there is safe only because
//   keep_grpc_initialized holds gRPC's shared callback queue for the process
//   (grpc_library.h).
// - One hold keeps gRPC from calling OnDone while operations may still be
//   started from the runtime's threads. Operations start under `mutex_`,
//   which also guards the hold, so none starts after it is released;
//   release() (from finish, cancel or the last handle) is the one place the
//   hold goes, once. The callbacks never take `mutex_`.
// - Each operation's callback fulfils its one-shot and nothing else; OnDone
//   records the status, fails the one-shots still waiting, fires `ended_`
//   and `done_`, drops `self_` and touches no member after that. OnDone
//   comes after every other callback and after the hold is gone, so nothing
//   is fulfilled or started after it.
// - cancel() after OnDone does nothing; before it, it asks gRPC to cancel
//   (TryCancel on a call that has just ended is harmless) and releases the
//   hold. The status arrives only once every reply has been read or the
//   call is cancelled, so finish() is for a call read to its end, answered
//   without headers, or cancelled.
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
#include <grpcpp/support/client_callback.h>

#include "base/cancel_signal.h"
#include "base/oneshot.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"

namespace tavrel::wire {

class ClientCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // Starts a call of `path` on `channel` with `metadata`, which the caller
  // has checked with is_sendable_metadata.
  static std::shared_ptr<ClientCall> start(const std::shared_ptr<grpc::Channel>& channel,
                                           const std::string& path, const GrpcMetadata& metadata);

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

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  ClientCall() = default;
  void release();
  GrpcStatus final_status();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  std::shared_ptr<ClientCall> self_;  // keeps the reactor alive until OnDone
  base::CancelSignal ended_;

  std::mutex mutex_;       // guards `released_` and the starting of operations
  bool released_ = false;  // the hold is gone: start nothing more

  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::optional<base::OneshotSender<bool>> read_done_;
  std::optional<base::OneshotSender<bool>> write_done_;
  std::optional<base::OneshotSender<bool>> metadata_done_;
  std::optional<base::OneshotReceiver<bool>> metadata_result_;  // taken by the one waiter
  std::atomic<int> metadata_state_{-1};  // -1 not yet, 0 none, 1 received

  mutable std::mutex status_mutex_;  // guards the two below; never held across gRPC calls
  std::optional<grpc::Status> status_;
  std::optional<GrpcStatus> local_status_;
  base::CancelSignal done_;  // OnDone ran: status_ is set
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

// Waits until every ClientCall of the process has had gRPC's final callback,
// at most `limit`; true when none is left. gRPC finishes a call on its own
// threads and then resumes the call's waiters on their executors, so a
// runtime must not be destroyed while a call of its coroutines is still
// open: owners that tear a runtime down (tests, short-lived programs) end
// their calls (drop the clients, shut the servers down), then wait here.
bool wait_for_client_calls(std::chrono::milliseconds limit);

}  // namespace tavrel::wire
