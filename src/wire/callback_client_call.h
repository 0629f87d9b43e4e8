// CallbackClientCall: a ClientCall made with gRPC's callback API, for calls
// started on executor threads (client_call.h).
//
// Ownership and lifetimes:
// - The reactor is the call itself, shared by its `self_` reference (taken
//   at start, dropped in OnDone, so gRPC never sees a reactor freed before
//   its last callback) and the owners client_call.h names. The last of them
//   may be OnDone on a gRPC thread: releasing a channel there is safe only
//   because keep_grpc_initialized holds gRPC's shared callback queue for the
//   process (grpc_library.h).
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
//   hold.
#pragma once

#include <atomic>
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

  asio::awaitable<bool> initial_metadata() override;
  GrpcMetadata server_initial_metadata() const override;
  asio::awaitable<RawInboundItem> read(std::size_t limit) override;
  std::optional<base::OneshotReceiver<bool>> start_write(grpc::ByteBuffer message) override;
  std::optional<base::OneshotReceiver<bool>> start_writes_done() override;
  asio::awaitable<GrpcStatus> finish() override;
  void cancel(std::optional<GrpcStatus> local = std::nullopt) override;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  CallbackClientCall() = default;
  void release();
  GrpcStatus final_status();

  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  std::shared_ptr<CallbackClientCall> self_;  // keeps the reactor alive until OnDone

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

}  // namespace tavrel::wire
