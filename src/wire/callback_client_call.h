// CallbackClientCall: a ClientCall made with gRPC's callback API, for calls
// started on executor threads (client_call.h).
//
// Ownership and lifetimes:
// - The reactor is the call itself; its `self_` reference (taken at start,
//   dropped in OnDone) keeps gRPC from seeing a reactor freed before its
//   last callback. The last owner may be OnDone on a gRPC thread: releasing
//   a channel there is safe only because keep_grpc_initialized holds gRPC's
//   shared callback queue for the process (grpc_library.h).
// - One hold keeps gRPC from calling OnDone while operations may still be
//   started from the runtime's threads. Operations start under `mutex_`,
//   which also guards the hold, so none starts after it is released;
//   release() is the one place the hold goes, once. The callbacks never
//   take `mutex_` (gRPC may run one inline inside a Start call).
// - Each operation's callback fulfils its one-shot and nothing else; OnDone
//   records the end, drops `self_` and touches no member after that. OnDone
//   comes after every other callback and after the hold is gone, so nothing
//   is fulfilled or started after it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/support/client_callback.h>

#include "wire/client_call.h"

namespace tavrel::wire {

class CallbackClientCall final : public ClientCall,
                                 public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static std::shared_ptr<ClientCall> start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                           const GrpcMetadata& metadata);

  asio::awaitable<RawInboundItem> read(std::size_t limit) override;
  std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message) override;
  std::optional<base::OneshotReceiver<bool>> start_writes_done() override;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  CallbackClientCall() = default;
  void release() override;

  std::shared_ptr<CallbackClientCall> self_;  // keeps the reactor alive until OnDone

  std::mutex mutex_;       // guards `released_` and the starting of operations
  bool released_ = false;  // the hold is gone: start nothing more

  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
};

}  // namespace tavrel::wire
