// The client reactor behind ClientCall.
#include "wire/client_call.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <grpcpp/generic/generic_stub.h>

#include "wire/grpc_byte_buffer.h"
#include "wire/grpc_library.h"

namespace tavrel::wire {

namespace {

void fulfil(std::optional<base::OneshotSender<bool>>& slot, bool value) {
  if (!slot) return;
  auto sender = std::move(*slot);
  slot.reset();
  sender.send(value);
}

// Calls started and not yet through OnDone, process-wide.
struct OpenCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

OpenCalls& open_calls() {
  static OpenCalls* calls = new OpenCalls();  // never destroyed: gRPC threads outlive statics
  return *calls;
}

}  // namespace

bool wait_for_client_calls(std::chrono::milliseconds limit) {
  auto& calls = open_calls();
  std::unique_lock lock(calls.mutex);
  return calls.changed.wait_for(lock, limit, [&] { return calls.count == 0; });
}

std::shared_ptr<ClientCall> ClientCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                              const std::string& path, const GrpcMetadata& metadata) {
  // Its final callback may drop the channel's last reference on a gRPC
  // thread, which needs gRPC's callback queue held (grpc_library.h), also
  // for a channel made without client_channel_arguments.
  keep_grpc_initialized();
  std::shared_ptr<ClientCall> call(new ClientCall());
  call->channel_ = channel;
  call->self_ = call;
  for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
  auto [sender, receiver] = base::make_oneshot<bool>();
  call->metadata_done_.emplace(std::move(sender));
  call->metadata_result_.emplace(std::move(receiver));
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&call->context_, path, grpc::StubOptions(), call.get());
  {
    std::lock_guard lock(open_calls().mutex);
    ++open_calls().count;
  }
  call->AddHold();
  call->StartCall();
  return call;
}

void ClientCall::OnReadInitialMetadataDone(bool ok) {
  metadata_state_.store(ok ? 1 : 0);
  fulfil(metadata_done_, ok);
}

void ClientCall::OnReadDone(bool ok) { fulfil(read_done_, ok); }
void ClientCall::OnWriteDone(bool ok) { fulfil(write_done_, ok); }
void ClientCall::OnWritesDoneDone(bool ok) { fulfil(write_done_, ok); }

void ClientCall::OnDone(const grpc::Status& status) {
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
  auto& calls = open_calls();
  std::lock_guard lock(calls.mutex);
  if (--calls.count == 0) calls.changed.notify_all();
}

asio::awaitable<bool> ClientCall::initial_metadata() {
  int state = metadata_state_.load();
  if (state >= 0 || !metadata_result_) co_return state == 1;
  auto receiver = std::move(*metadata_result_);
  metadata_result_.reset();
  auto ok = co_await receiver.recv();
  co_return ok && *ok;
}

GrpcMetadata ClientCall::server_initial_metadata() const {
  if (metadata_state_.load() != 1) return {};
  return copy_metadata(context_.GetServerInitialMetadata());
}

asio::awaitable<RawInboundItem> ClientCall::read(std::size_t limit) {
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
  std::size_t length = read_buffer_.Length();
  if (length > limit) {
    read_buffer_.Clear();
    co_return std::unexpected(decoded_message_too_large_status(length, limit));
  }
  auto bytes = shared_bytes_of(read_buffer_);
  read_buffer_.Clear();
  co_return std::optional<base::SharedBytes>(std::move(bytes));
}

asio::awaitable<bool> ClientCall::write(grpc::ByteBuffer message) {
  auto started = start_write(std::move(message));
  if (!started) co_return false;
  auto ok = co_await started->recv();
  co_return ok && *ok;
}

std::optional<base::OneshotReceiver<bool>> ClientCall::start_write(grpc::ByteBuffer message) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  write_buffer_ = std::move(message);
  write_done_.emplace(std::move(sender));
  StartWrite(&write_buffer_);
  return std::move(receiver);
}

asio::awaitable<bool> ClientCall::writes_done() {
  auto started = start_writes_done();
  if (!started) co_return false;
  auto ok = co_await started->recv();
  co_return ok && *ok;
}

std::optional<base::OneshotReceiver<bool>> ClientCall::start_writes_done() {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  write_done_.emplace(std::move(sender));
  StartWritesDone();
  return std::move(receiver);
}

void ClientCall::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  ended_.trigger();
  RemoveHold();
}

asio::awaitable<GrpcStatus> ClientCall::finish() {
  auto done = done_;
  release();
  co_await done.wait();
  co_return final_status();
}

void ClientCall::cancel(std::optional<GrpcStatus> local) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_) return;
    if (local && !local_status_) local_status_ = std::move(local);
  }
  context_.TryCancel();
  release();
}

GrpcStatus ClientCall::final_status() {
  grpc::Status status;
  {
    std::lock_guard lock(status_mutex_);
    if (local_status_) return *local_status_;
    status = status_.value_or(grpc::Status::CANCELLED);
  }
  // A call that never reached a server: gRPC C++ fails it fast with
  // UNAVAILABLE while the channel cannot connect.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && metadata_state_.load() != 1 &&
      channel_->GetState(false) != GRPC_CHANNEL_READY) {
    return service_not_ready_status(status.error_message());
  }
  GrpcStatus out = from_grpc(status);
  out.metadata = copy_metadata(context_.GetServerTrailingMetadata());
  return out;
}

}  // namespace tavrel::wire
