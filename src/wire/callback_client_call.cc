// The client reactor behind CallbackClientCall.
#include "wire/callback_client_call.h"

#include <utility>

#include <grpcpp/generic/generic_stub.h>

#include "wire/grpc_library.h"

namespace tavrel::wire {

using client_call_internal::fulfil;

std::shared_ptr<ClientCall> CallbackClientCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                                      const std::string& path, const GrpcMetadata& metadata) {
  // Its final callback may drop the channel's last reference on a gRPC
  // thread, which needs gRPC's callback queue held (grpc_library.h), also
  // for a channel made without client_channel_arguments.
  keep_grpc_initialized();
  std::shared_ptr<CallbackClientCall> call(new CallbackClientCall());
  call->prepare(channel, metadata);
  call->self_ = call;
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&call->context_, path, grpc::StubOptions(), call.get());
  client_call_internal::count_call_open();
  call->AddHold();
  call->StartCall();
  return call;
}

void CallbackClientCall::OnReadInitialMetadataDone(bool ok) {
  metadata_known(ok);
  fulfil(metadata_done_, ok);
}

void CallbackClientCall::OnReadDone(bool ok) { fulfil(read_done_, ok); }
void CallbackClientCall::OnWriteDone(bool ok) { fulfil(write_done_, ok); }
void CallbackClientCall::OnWritesDoneDone(bool ok) { fulfil(write_done_, ok); }

void CallbackClientCall::OnDone(const grpc::Status& status) {
  record_end(status);
  // The release may be the channel's last, here on a gRPC thread; the
  // process-wide hold on gRPC's callback queue keeps that from tearing the
  // queue down under this thread.
  let_go(std::move(self_));
}

asio::awaitable<RawInboundItem> CallbackClientCall::read(std::size_t limit) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (!released_) {
      read_done_.emplace(std::move(sender));
      StartRead(&read_buffer_);
      started = true;
    }
  }
  bool ok = false;
  if (started) {
    auto result = co_await receiver.recv();
    ok = result && *result;
  }
  co_return co_await reply_or_end(ok, read_buffer_, limit);
}

std::optional<base::OneshotReceiver<bool>> CallbackClientCall::start_write(grpc::ByteBuffer message) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  write_buffer_ = std::move(message);
  write_done_.emplace(std::move(sender));
  StartWrite(&write_buffer_);
  return std::move(receiver);
}

std::optional<base::OneshotReceiver<bool>> CallbackClientCall::start_writes_done() {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  write_done_.emplace(std::move(sender));
  StartWritesDone();
  return std::move(receiver);
}

void CallbackClientCall::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  ended_.trigger();
  RemoveHold();
}

}  // namespace tavrel::wire
