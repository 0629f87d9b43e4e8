// The operations of QueuedClientCall on the client queue and their tags.
#include "wire/queued_client_call.h"

#include <utility>

#include <grpcpp/support/client_callback.h>

#include "wire/client_queue.h"
#include "wire/grpc_library.h"

namespace tavrel::wire {

namespace {

void fulfil(std::optional<base::OneshotSender<bool>>& slot, bool value) {
  if (!slot) return;
  auto sender = std::move(*slot);
  slot.reset();
  sender.send(value);
}

// Whether the server answered with trailers only (its headers are then its
// status): gRPC C++ tells its callback reactors so, through a member any
// reactor has.
bool trailers_only(grpc_call* call) {
  static const auto* probe = new grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>();
  return probe->InternalTrailersOnly(call);
}

}  // namespace

std::shared_ptr<ClientCall> QueuedClientCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                              const std::string& path, const GrpcMetadata& metadata) {
  // The last reference to the channel may go on the queue's poller thread
  // or a caller's; gRPC stays initialised for the process (grpc_library.h).
  keep_grpc_core_initialized();
  ClientQueue& queue = ClientQueue::instance();
  std::shared_ptr<QueuedClientCall> call(new QueuedClientCall());
  call->channel_ = channel;
  call->self_ = call;
  for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
  auto [sender, receiver] = base::make_oneshot<bool>();
  call->metadata_done_.emplace(std::move(sender));
  call->metadata_result_.emplace(std::move(receiver));
  client_call_internal::count_call_open();
  grpc::GenericStub stub(channel);
  call->stream_ = stub.PrepareCall(&call->context_, path, &queue.queue());
  std::lock_guard lock(call->mutex_);
  if (!call->stream_) {
    // gRPC made no call: nothing goes on the queue, and the call is over
    // once this side lets it go.
    call->finish_status_ = grpc::Status(grpc::StatusCode::INTERNAL, "the call could not be created");
    call->status_in_ = true;
    call->headers_sent_ = true;
    call->metadata_state_.store(0);
    fulfil(call->metadata_done_, false);
    return call;
  }
  // The server's headers are asked for before anything reads, so neither a
  // read nor the finish asks for them again; the status is asked for at
  // once and comes when the call is over.
  call->on_queue_ = 3;
  call->stream_->StartCall(&call->start_tag_);
  call->stream_->ReadInitialMetadata(&call->metadata_tag_);
  call->stream_->Finish(&call->finish_status_, &call->finish_tag_);
  return call;
}

QueuedClientCall::~QueuedClientCall() = default;

void QueuedClientCall::on_started(bool) {
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    --on_queue_;
    headers_sent_ = true;
    if (QueuedWrite what = std::exchange(queued_write_, QueuedWrite::kNone); what != QueuedWrite::kNone) {
      // Asked for while the headers were on their way; on a call that
      // failed meanwhile it comes back false.
      start_write_locked(what);
    }
    over = take_over_locked();
  }
  if (over) end_call();
}

void QueuedClientCall::on_initial_metadata(bool ok) {
  const bool received = ok && !trailers_only(context_.c_call());
  metadata_state_.store(received ? 1 : 0);
  complete_op(metadata_done_, received);
}

void QueuedClientCall::on_read(bool ok) { complete_op(read_done_, ok); }
void QueuedClientCall::on_written(bool ok) { complete_op(write_done_, ok); }

void QueuedClientCall::on_finished(bool) {
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    --on_queue_;
    status_in_ = true;
    over = take_over_locked();
  }
  if (over) end_call();
}

void QueuedClientCall::complete_op(std::optional<base::OneshotSender<bool>>& slot, bool ok) {
  std::optional<base::OneshotSender<bool>> sender;
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    --on_queue_;
    if (slot) {
      sender.emplace(std::move(*slot));
      slot.reset();
    }
    over = take_over_locked();
  }
  if (sender) sender->send(ok);
  if (over) end_call();
}

void QueuedClientCall::start_write_locked(QueuedWrite what) {
  ++on_queue_;
  if (what == QueuedWrite::kMessage) {
    stream_->Write(write_buffer_, &write_tag_);
  } else {
    stream_->WritesDone(&write_tag_);
  }
}

bool QueuedClientCall::take_over_locked() {
  if (over_ || !released_ || !status_in_ || on_queue_ != 0) return false;
  over_ = true;
  return true;
}

void QueuedClientCall::end_call() {
  {
    std::lock_guard lock(status_mutex_);
    status_ = finish_status_;
  }
  // Nothing is on the queue and nothing can start any more: the slots are
  // this thread's alone.
  fulfil(metadata_done_, false);
  fulfil(read_done_, false);
  fulfil(write_done_, false);
  ended_.trigger();
  done_.trigger();
  // The call is counted open until it is destroyed: its context and channel
  // are released in self.reset(), and whoever waits for the count to reach
  // zero may tear down what they depend on.
  auto self = std::move(self_);
  self.reset();  // may destroy this: no member is touched after
  client_call_internal::count_call_closed();
}

asio::awaitable<bool> QueuedClientCall::initial_metadata() {
  int state = metadata_state_.load();
  if (state >= 0 || !metadata_result_) co_return state == 1;
  auto receiver = std::move(*metadata_result_);
  metadata_result_.reset();
  auto ok = co_await receiver.recv();
  co_return ok && *ok;
}

GrpcMetadata QueuedClientCall::server_initial_metadata() const {
  if (metadata_state_.load() != 1) return {};
  return copy_metadata(context_.GetServerInitialMetadata());
}

asio::awaitable<RawInboundItem> QueuedClientCall::read(std::size_t limit) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (!released_ && stream_) {
      read_done_.emplace(std::move(sender));
      ++on_queue_;
      stream_->Read(&read_buffer_, &read_tag_);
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

std::optional<base::OneshotReceiver<bool>> QueuedClientCall::start_write(grpc::ByteBuffer message) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_ || !stream_) return std::nullopt;
  write_buffer_ = std::move(message);
  write_done_.emplace(std::move(sender));
  if (headers_sent_) {
    start_write_locked(QueuedWrite::kMessage);
  } else {
    queued_write_ = QueuedWrite::kMessage;
  }
  return std::move(receiver);
}

std::optional<base::OneshotReceiver<bool>> QueuedClientCall::start_writes_done() {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(mutex_);
  if (released_ || !stream_) return std::nullopt;
  write_done_.emplace(std::move(sender));
  if (headers_sent_) {
    start_write_locked(QueuedWrite::kClose);
  } else {
    queued_write_ = QueuedWrite::kClose;
  }
  return std::move(receiver);
}

void QueuedClientCall::release() {
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    over = take_over_locked();
  }
  ended_.trigger();
  if (over) end_call();
}

asio::awaitable<GrpcStatus> QueuedClientCall::finish() {
  auto done = done_;
  release();
  co_await done.wait();
  co_return final_status();
}

void QueuedClientCall::cancel(std::optional<GrpcStatus> local) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_) return;
    if (local && !local_status_) local_status_ = std::move(local);
  }
  context_.TryCancel();
  release();
}

GrpcStatus QueuedClientCall::final_status() {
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
