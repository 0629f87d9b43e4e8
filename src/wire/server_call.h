// ServerCall: one incoming gRPC call seen from the runtime's coroutines.
//
// Calls come from gRPC C++'s async generic service on a completion queue
// that one thread polls (service_router.h). Each operation is started with
// a tag of the call's own; the polling thread runs the tag when gRPC has
// completed the operation, which fulfils a one-shot, and the coroutine
// resumes on its own executor: the polling thread's loop, when the call's
// coroutines run there, so an operation costs no hand-over between threads.
// The call only moves bytes; decoding, size checks and the call's logic all
// run in the coroutines.
//
// Ownership and lifetimes:
// - The call's state (ServerCallState) holds gRPC's context and stream for
//   the call. It keeps itself alive while gRPC may still deliver one of its
//   tags, and lets the context go on the polling thread as soon as the call
//   is over (its done tag arrived) and no operation is pending, whether or
//   not a coroutine still holds the ServerCall: a server's shutdown waits
//   for its calls' contexts to go.
// - Operations start under the state's mutex, never once the call is
//   finished here or over; a finish asked while a write is pending is
//   started when that write completes (gRPC takes one send at a time).
// - ~ServerCall finishes a call nobody finished, as cancelled, so an
//   abandoned coroutine never leaves a call open.
// - The server must be shut down before the router that polls its queues
//   is released; the ServerCalls themselves may outlive both.
// Threads: members may be called from any thread, one read and one write
// at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/cancel_signal.h"
#include "base/oneshot.h"
#include "wire/completion_queue_waiter.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"

namespace tavrel::wire {

struct ServerCallState;

class ServerCall {
 public:
  // Asks `service` for its next call: the call's operations complete on
  // `call_queue`, its arrival is announced on `notification_queue` through
  // `arrived` (complete(true): call arrived() and hand the call on;
  // false: the server is shutting down and no call came).
  static std::shared_ptr<ServerCall> request(grpc::AsyncGenericService& service,
                                             grpc::CompletionQueue& call_queue,
                                             grpc::ServerCompletionQueue& notification_queue, CqTag& arrived);

  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;
  // Finishes the call as cancelled when nobody finished it.
  ~ServerCall();

  // The call has arrived (its `arrived` tag completed with true): takes in
  // its method and metadata; `over` runs once the call has ended and gRPC's
  // context of it is gone (on a thread polling the call's queue). `false`:
  // it never will, and `over` is not kept.
  void arrived(bool ok, std::function<void()> over = {});

  // The method path as the client sent it.
  const std::string& method() const;
  // The request metadata as received.
  const GrpcMetadata& client_metadata() const;

  // The next request message: its bytes, the end of the client's side
  // (nullopt), a cancelled call ("call cancelled"), for a message flagged as
  // compressed the compressed-flag status, or, for a message longer than
  // `limit`, the decoded-length status (the message is dropped unread).
  asio::awaitable<RawInboundItem> read(std::size_t limit);

  // Sends the response headers with `metadata` (entries gRPC cannot send are
  // left out). False when the call is finished or gone.
  asio::awaitable<bool> send_initial_metadata(const GrpcMetadata& metadata);

  // Sends one message; false when the call is finished or the client gone.
  asio::awaitable<bool> write(grpc::ByteBuffer message);
  // Starts sending one message and returns what reports its outcome (true:
  // written), or nullopt when the call is finished. Awaiting an outcome that
  // has already arrived does not suspend. One write at a time: the outcome
  // must be in before the next write starts.
  std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message);

  // Ends the call with `status` (its metadata as trailers). Before any
  // headers were sent this is a trailers-only answer. Only the first finish
  // counts.
  void finish(const GrpcStatus& status);

  // Sends headers with `metadata`, the one reply and status OK together.
  void write_and_finish(const GrpcMetadata& metadata, grpc::ByteBuffer message);

  // Fires when the client cancels, the connection drops or the call ends.
  const base::CancelSignal& ended() const;

 private:
  explicit ServerCall(std::shared_ptr<ServerCallState> state) : state_(std::move(state)) {}
  std::shared_ptr<ServerCallState> state_;
};

}  // namespace tavrel::wire
