// QueuedClientCall: a ClientCall made on the process's ClientQueue
// (client_queue.h) with gRPC's asynchronous generic API, for calls started
// by a thread that runs its own call (client_call.h): its operations
// complete where that queue is polled, on the thread of a caller waiting
// for a call or on the queue's poller thread, and each completion fulfils
// its operation's one-shot there.
//
// Ownership and lifetimes:
// - `self_` (taken at start, dropped once the call is over) keeps the call
//   alive while any operation's tag may still come back, whoever else holds
//   it; the last holder may be a tag run on the poller thread.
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
// - cancel() before that asks gRPC to cancel (TryCancel on a call that has
//   just ended is harmless) and releases the call.
// - Reads after writes: gRPC's HTTP/2 transport sends a window update on
//   its own, in a write of its own, when a read is asked for while the
//   stream's window is spent, but adds it to the next message when the read
//   comes after that message's write. A read asked for on a thread driving
//   a CallerLoop, once every message written has had its reply read, is
//   therefore held back: it starts right after the next write, or when the
//   status comes in or the call is released, or when a driving thread is
//   about to sleep or the poller goes back into the queue (client_queue.h),
//   so a read is never left waiting for a write that does not come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <asio.hpp>

#include "wire/client_call.h"
#include "wire/completion_queue_waiter.h"

namespace tavrel::wire {

class QueuedClientCall final : public ClientCall {
 public:
  static std::shared_ptr<ClientCall> start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                           const GrpcMetadata& metadata);
  ~QueuedClientCall() override;

  asio::awaitable<RawInboundItem> read(std::size_t limit) override;
  std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message) override;
  std::optional<base::OneshotReceiver<bool>> start_writes_done() override;

  // Starts the read held back (see above), if any and still wanted.
  void start_held_read();

 private:
  // The tag of one kind of operation: its completion calls `on`.
  class OpTag final : public CqTag {
   public:
    using Handler = void (QueuedClientCall::*)(bool ok);
    OpTag(QueuedClientCall& call, Handler on) : call_(call), on_(on) {}
    void complete(bool ok) override { (call_.*on_)(ok); }

   private:
    QueuedClientCall& call_;
    Handler on_;
  };

  // The write asked before the headers went out.
  enum class QueuedWrite { kNone, kMessage, kClose };

  QueuedClientCall() = default;
  void on_started(bool ok);
  void on_initial_metadata(bool ok);
  void on_read(bool ok);
  void on_written(bool ok);
  void on_finished(bool ok);
  // Counts one operation back (and `counted`, when given, up) under mutex_
  // and takes `slot`'s sender; then fulfils it and ends the call when that
  // was its last operation.
  void complete_op(std::optional<base::OneshotSender<bool>>& slot, bool ok, std::uint64_t* counted = nullptr);
  // Starts the write slot's operation (under mutex_).
  void start_write_locked(QueuedWrite what);
  // Starts the read asked for (under mutex_).
  void start_read_locked();
  // True, once, when the call has just become over (under mutex_).
  bool take_over_locked();
  // Records the end, drops self_.
  void end_call();
  void release() override;

  // Lives in the call's arena, so it goes before the context (the base's).
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  std::shared_ptr<QueuedClientCall> self_;  // keeps the call alive until it is over

  OpTag start_tag_{*this, &QueuedClientCall::on_started};
  OpTag metadata_tag_{*this, &QueuedClientCall::on_initial_metadata};
  OpTag read_tag_{*this, &QueuedClientCall::on_read};
  OpTag write_tag_{*this, &QueuedClientCall::on_written};
  OpTag finish_tag_{*this, &QueuedClientCall::on_finished};

  std::mutex mutex_;           // guards the block below and the starting of operations
  bool released_ = false;      // this side gave the call up: start nothing more
  int on_queue_ = 0;           // operations started whose tags have not come back
  bool headers_sent_ = false;  // the start's tag is back: writes may go
  bool status_in_ = false;     // the finish tag is back
  bool over_ = false;          // end_call has been decided
  QueuedWrite queued_write_ = QueuedWrite::kNone;
  bool read_held_ = false;              // a read asked for waits for a write (see above)
  std::uint64_t messages_written_ = 0;  // writes of messages started
  std::uint64_t replies_read_ = 0;      // reads that came back

  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  grpc::Status finish_status_;  // written by gRPC when the finish tag comes back
};

}  // namespace tavrel::wire
