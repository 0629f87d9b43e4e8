// The client reactor behind CallbackClientCall.
#include "wire/callback_client_call.h"

#include <utility>

#include <grpcpp/generic/generic_stub.h>

#include "wire/grpc_library.h"

namespace tavrel::wire {

namespace {

void fulfil(std::optional<base::OneshotSender<bool>>& slot, bool value) {
  if (!slot) return;
  auto sender = std::move(*slot);
  slot.reset();
  sender.send(value);
}

}  // namespace

std::shared_ptr<ClientCall> CallbackClientCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                                      const std::string& path, const GrpcMetadata& metadata) {
  // Its final callback may drop the channel's last reference on a gRPC
  // thread, which needs gRPC's callback queue held (grpc_library.h), also
  // for a channel made without client_channel_arguments.
  keep_grpc_initialized();
  std::shared_ptr<CallbackClientCall> call(new CallbackClientCall());
  call->channel_ = channel;
  call->self_ = call;
  for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
  auto [sender, receiver] = base::make_oneshot<bool>();
  call->metadata_done_.emplace(std::move(sender));
  call->metadata_result_.emplace(std::move(receiver));
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&call->context_, path, grpc::StubOptions(), call.get());
  client_call_internal::count_call_open();
  call->AddHold();
  call->StartCall();
  return call;
}

void CallbackClientCall::OnReadInitialMetadataDone(bool ok) {
  metadata_state_.store(ok ? 1 : 0);
  fulfil(metadata_done_, ok);
}

void CallbackClientCall::OnReadDone(bool ok) { fulfil(read_done_, ok); }
void CallbackClientCall::OnWriteDone(bool ok) { fulfil(write_done_, ok); }
void CallbackClientCall::OnWritesDoneDone(bool ok) { fulfil(write_done_, ok); }

void CallbackClientCall::OnDone(const grpc::Status& status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = status;
  }
  fulfil(metadata_done_, false);
  fulfil(read_done_, false);
  fulfil(write_done_, false);
  ended_.trigger();
  done_.trigger();
  // The call is counted open until it is destroyed: its context and channel
  // are released in self.reset(), and whoever waits for the count to reach
  // zero may tear down what they depend on. The release may be the
  // channel's last, here on a gRPC thread; the process-wide hold on gRPC's
  // callback queue keeps that from tearing the queue down under this thread.
  auto self = std::move(self_);
  self.reset();  // may destroy this: no member is touched after
  client_call_internal::count_call_closed();
}

asio::awaitable<bool> CallbackClientCall::initial_metadata() {
  int state = metadata_state_.load();
  if (state >= 0 || !metadata_result_) co_return state == 1;
  auto receiver = std::move(*metadata_result_);
  metadata_result_.reset();
  auto ok = co_await receiver.recv();
  co_return ok && *ok;
}

GrpcMetadata CallbackClientCall::server_initial_metadata() const {
  if (metadata_state_.load() != 1) return {};
  return copy_metadata(context_.GetServerInitialMetadata());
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
  if (!ok) {
    GrpcStatus status = co_await finish();
    if (status.ok()) co_return std::optional<base::SharedBytes>{};
    co_return std::unexpected(std::move(status));
  }
  co_return client_call_internal::take_reply(read_buffer_, limit);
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

asio::awaitable<GrpcStatus> CallbackClientCall::finish() {
  auto done = done_;
  release();
  co_await done.wait();
  co_return final_status();
}

void CallbackClientCall::cancel(std::optional<GrpcStatus> local) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_) return;
    if (local && !local_status_) local_status_ = std::move(local);
  }
  context_.TryCancel();
  release();
}

GrpcStatus CallbackClientCall::final_status() {
  std::optional<GrpcStatus> local;
  std::optional<grpc::Status> status;
  {
    std::lock_guard lock(status_mutex_);
    local = local_status_;
    status = status_;
  }
  return client_call_internal::final_status_of(local, status, metadata_state_.load() == 1, *channel_, context_);
}

}  // namespace tavrel::wire
