// The choice between the two ways of making a ClientCall, and what both
// share: the count of open calls, a reply's limit, the final status.
#include "wire/client_call.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/caller_loop.h"
#include "wire/callback_client_call.h"
#include "wire/grpc_byte_buffer.h"
#include "wire/queued_client_call.h"

namespace tavrel::wire {

namespace {

// Calls started and not yet destroyed, process-wide.
struct OpenCalls {
  // Guards `count`; `changed` is notified when the count falls to zero.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

OpenCalls& open_calls() {
  static OpenCalls* calls = new OpenCalls();  // never destroyed: gRPC threads outlive statics
  return *calls;
}

}  // namespace

std::shared_ptr<ClientCall> ClientCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                              const std::string& path, const GrpcMetadata& metadata) {
  // A thread running its own call polls the client queue for it; an
  // executor thread is best served by gRPC's own threads.
  if (base::CallerLoop::running_on_caller_loop()) return QueuedClientCall::start(channel, path, metadata);
  return CallbackClientCall::start(channel, path, metadata);
}

// False covers three cases: the call refused to start the write, the one-shot gave no value, or
// gRPC reported failure.
asio::awaitable<bool> ClientCall::write(grpc::ByteBuffer message) {
  auto started = start_write(std::move(message));
  if (!started) co_return false;
  auto ok = co_await started->recv();
  co_return ok && *ok;
}

asio::awaitable<bool> ClientCall::writes_done() {
  auto started = start_writes_done();
  if (!started) co_return false;
  auto ok = co_await started->recv();
  co_return ok && *ok;
}

// The predicate is tested before any waiting, so with no open calls this returns true at once, and
// a zero limit just asks.
bool wait_for_client_calls(std::chrono::milliseconds limit) {
  auto& calls = open_calls();
  std::unique_lock lock(calls.mutex);
  return calls.changed.wait_for(lock, limit, [&] { return calls.count == 0; });
}

using client_call_internal::fulfil;

// Must run before the call starts: gRPC sends the metadata the context holds at that moment, and
// the headers' callback may look for `metadata_done_` right after the start.
void ClientCall::prepare(const std::shared_ptr<grpc::Channel>& channel, const GrpcMetadata& metadata) {
  channel_ = channel;
  for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
  auto [sender, receiver] = base::make_oneshot<bool>();
  metadata_done_.emplace(std::move(sender));
  metadata_result_.emplace(std::move(receiver));
}

// Store this before fulfilling `metadata_done_`: the woken waiter may ask for the headers at once,
// and server_initial_metadata gives an empty set unless the state is 1.
void ClientCall::metadata_known(bool received) { metadata_state_.store(received ? 1 : 0); }

// The status goes in first because `done_` wakes finish(), which reads it; without it final_status
// would report CANCELLED. One-shots already answered have empty slots and keep their result.
void ClientCall::record_end(const grpc::Status& status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = status;
  }
  fulfil(metadata_done_, false);
  fulfil(read_done_, false);
  fulfil(write_done_, false);
  ended_.trigger();
  done_.trigger();
}

void ClientCall::let_go(std::shared_ptr<ClientCall> self) {
  self.reset();
  client_call_internal::count_call_closed();
}

// The receiver is moved out, so one caller can wait. Once the state is known, later callers get
// the answer from it without suspending.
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

// A failed read is how the end of the replies shows, so the final status decides between nullopt
// and an error. A message of exactly `limit` bytes passes; one byte more is an error, returned
// without cancelling the call here.
asio::awaitable<RawInboundItem> ClientCall::reply_or_end(bool ok, grpc::ByteBuffer& buffer, std::size_t limit) {
  if (!ok) {
    GrpcStatus status = co_await finish();
    if (status.ok()) co_return std::optional<base::SharedBytes>{};
    co_return std::unexpected(std::move(status));
  }
  std::size_t length = buffer.Length();
  if (length > limit) {
    buffer.Clear();
    co_return std::unexpected(decoded_message_too_large_status(length, limit));
  }
  auto bytes = shared_bytes_of(buffer);
  buffer.Clear();
  co_return std::optional<base::SharedBytes>(std::move(bytes));
}

asio::awaitable<GrpcStatus> ClientCall::finish() {
  auto done = done_;
  // Release comes before the wait: the callback call's hold keeps OnDone from coming, so waiting
  // first would never end.
  release();
  co_await done.wait();
  co_return final_status();
}

// The first local status wins and is stored before TryCancel, so the end that follows finds it in
// place. The lock is dropped before that, since record_end takes the same mutex.
void ClientCall::cancel(std::optional<GrpcStatus> local) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_) return;
    if (local && !local_status_) local_status_ = std::move(local);
  }
  context_.TryCancel();
  release();
}

// A local status comes before anything gRPC reported, so a call cancelled for a failure on this
// side ends with that failure and not with CANCELLED.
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
    // GetState(false) looks at the channel without asking it to connect. UNAVAILABLE after
    // headers, or on a ready channel, goes on to the plain translation below.
    return service_not_ready_status(status.error_message());
  }
  GrpcStatus out = from_grpc(status);
  // gRPC makes the trailers available once the call has finished, which finish() ensures by
  // waiting for `done_`.
  out.metadata = copy_metadata(context_.GetServerTrailingMetadata());
  return out;
}

namespace client_call_internal {

// The slot is emptied before the send because the woken waiter may start its next operation at
// once and put a new sender there, which a later reset would wipe out.
void fulfil(std::optional<base::OneshotSender<bool>>& slot, bool value) {
  if (!slot) return;
  auto sender = std::move(*slot);
  slot.reset();
  sender.send(value);
}

void count_call_open() {
  std::lock_guard lock(open_calls().mutex);
  ++open_calls().count;
}

// Waiters test for zero alone, so other changes need no wake-up.
void count_call_closed() {
  auto& calls = open_calls();
  std::lock_guard lock(calls.mutex);
  if (--calls.count == 0) calls.changed.notify_all();
}

}  // namespace client_call_internal

}  // namespace tavrel::wire
