// The operations of QueuedClientCall on the client queue and their tags.
#include "wire/queued_client_call.h"

#include <utility>

#include <grpcpp/support/client_callback.h>

#include "wire/client_queue.h"
#include "wire/grpc_library.h"

namespace tavrel::wire {

using client_call_internal::fulfil;

namespace {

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
  call->prepare(channel, metadata);
  call->self_ = call;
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
    call->metadata_known(false);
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
  metadata_known(received);
  complete_op(metadata_done_, received);
}

void QueuedClientCall::on_read(bool ok) { complete_op(read_done_, ok, &replies_read_); }
void QueuedClientCall::on_written(bool ok) { complete_op(write_done_, ok); }

void QueuedClientCall::on_finished(bool) {
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    --on_queue_;
    status_in_ = true;
    // No write may come now: a read held back learns the end from gRPC.
    if (std::exchange(read_held_, false)) start_read_locked();
    over = take_over_locked();
  }
  if (over) end_call();
}

void QueuedClientCall::complete_op(std::optional<base::OneshotSender<bool>>& slot, bool ok, std::uint64_t* counted) {
  std::optional<base::OneshotSender<bool>> sender;
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    --on_queue_;
    if (counted != nullptr) ++*counted;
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
    ++messages_written_;
    stream_->Write(write_buffer_, &write_tag_);
  } else {
    stream_->WritesDone(&write_tag_);
  }
  if (std::exchange(read_held_, false)) start_read_locked();
}

void QueuedClientCall::start_read_locked() {
  ++on_queue_;
  stream_->Read(&read_buffer_, &read_tag_);
}

void QueuedClientCall::start_held_read() {
  std::lock_guard lock(mutex_);
  if (std::exchange(read_held_, false)) start_read_locked();
}

bool QueuedClientCall::take_over_locked() {
  if (over_ || !released_ || !status_in_ || on_queue_ != 0) return false;
  over_ = true;
  return true;
}

void QueuedClientCall::end_call() {
  // Nothing is on the queue and nothing can start any more: the one-shots
  // are this thread's alone.
  record_end(finish_status_);
  let_go(std::move(self_));
}

asio::awaitable<RawInboundItem> QueuedClientCall::read(std::size_t limit) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  bool started = false;
  std::shared_ptr<QueuedClientCall> held_by;
  {
    std::lock_guard lock(mutex_);
    if (!released_ && stream_) {
      read_done_.emplace(std::move(sender));
      started = true;
      if (!status_in_ && replies_read_ > 0 && messages_written_ <= replies_read_ &&
          base::CallerLoop::running_on_caller_loop()) {
        read_held_ = true;
        held_by = self_;  // not over while this side holds it
      } else {
        start_read_locked();
      }
    }
  }
  if (held_by) ClientQueue::instance().hold_read(std::move(held_by));
  bool ok = false;
  if (started) {
    auto result = co_await receiver.recv();
    ok = result && *result;
  }
  co_return co_await reply_or_end(ok, read_buffer_, limit);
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
  std::optional<base::OneshotSender<bool>> held;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    if (std::exchange(read_held_, false) && read_done_) {
      // Nothing more starts: the read held back comes back empty.
      held.emplace(std::move(*read_done_));
      read_done_.reset();
    }
    over = take_over_locked();
  }
  if (held) held->send(false);
  ended_.trigger();
  if (over) end_call();
}

}  // namespace tavrel::wire
