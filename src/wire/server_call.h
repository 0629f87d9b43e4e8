// ServerCall: one incoming gRPC call seen from the runtime's coroutines.
//
// gRPC C++ drives a call through a reactor whose callbacks run on gRPC's own
// threads and must never block. ServerCall turns each reactor operation into
// an awaitable: a coroutine starts the operation, the reactor's callback
// fulfils a one-shot, and the coroutine resumes on its own executor. The
// reactor itself only moves bytes; decoding, size checks and the call's
// logic all run on the runtime.
//
// Ownership and lifetimes:
// - gRPC owns the reactor (CallReactor) from CreateReactor until its OnDone,
//   which deletes it; the reactor and the ServerCall share the call's state
//   (ServerCallState), which lives as long as either of them. The state
//   keeps raw pointers to the reactor and to gRPC's server context; the
//   coroutine side uses both only under the state's mutex while `finished`
//   is false, the reactor's callbacks only while gRPC runs them.
// - gRPC calls OnDone only after Finish (server_callback.h), and Finish is
//   started once, under the mutex that sets `finished`: so no operation is
//   started, and neither pointer is used, once OnDone may have run. Finish
//   comes from finish/write_and_finish, or from ~ServerCall for a call
//   nobody finished (as cancelled), so an abandoned coroutine never leaves
//   a call open and gRPC always reaches OnDone.
// - The callbacks only fulfil one-shots and fire `ended`; they never take
//   the mutex (gRPC may run a callback inline inside a Start call). OnDone
//   fails the one-shots still waiting and deletes the reactor last. The
//   coroutines hold the state in their own frames, so a late resumption
//   after OnDone finds it alive.
// - The server must be shut down before its service (the router and the
//   adaptors) is released; the ServerCalls themselves may outlive the
//   server.
// Threads: members may be called from any thread, one read and one write
// at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/cancel_signal.h"
#include "base/oneshot.h"
#include "wire/grpc_status.h"
#include "wire/inbound_stream.h"

namespace tavrel::wire {

struct ServerCallState;

class ServerCall {
 public:
  // A call for `context` and the reactor to hand back to gRPC from
  // CreateReactor. Copies the client's metadata at once.
  static std::pair<std::shared_ptr<ServerCall>, grpc::ServerGenericBidiReactor*> create(
      grpc::GenericCallbackServerContext* context);

  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;
  // Finishes the call as cancelled when nobody finished it.
  ~ServerCall();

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

// A reactor that answers at once with a trailers-only status 12 and no
// message, reading nothing of the request.
grpc::ServerGenericBidiReactor* unimplemented_reactor();

}  // namespace tavrel::wire
