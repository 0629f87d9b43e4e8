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

bool wait_for_client_calls(std::chrono::milliseconds limit) {
  auto& calls = open_calls();
  std::unique_lock lock(calls.mutex);
  return calls.changed.wait_for(lock, limit, [&] { return calls.count == 0; });
}

namespace client_call_internal {

void count_call_open() {
  std::lock_guard lock(open_calls().mutex);
  ++open_calls().count;
}

void count_call_closed() {
  auto& calls = open_calls();
  std::lock_guard lock(calls.mutex);
  if (--calls.count == 0) calls.changed.notify_all();
}

RawInboundItem take_reply(grpc::ByteBuffer& buffer, std::size_t limit) {
  std::size_t length = buffer.Length();
  if (length > limit) {
    buffer.Clear();
    return std::unexpected(decoded_message_too_large_status(length, limit));
  }
  auto bytes = shared_bytes_of(buffer);
  buffer.Clear();
  return std::optional<base::SharedBytes>(std::move(bytes));
}

GrpcStatus final_status_of(const std::optional<GrpcStatus>& local, const std::optional<grpc::Status>& status,
                           bool headers_received, grpc::Channel& channel, const grpc::ClientContext& context) {
  if (local) return *local;
  const grpc::Status& ended = status ? *status : grpc::Status::CANCELLED;
  // A call that never reached a server: gRPC C++ fails it fast with
  // UNAVAILABLE while the channel cannot connect.
  if (ended.error_code() == grpc::StatusCode::UNAVAILABLE && !headers_received &&
      channel.GetState(false) != GRPC_CHANNEL_READY) {
    return service_not_ready_status(ended.error_message());
  }
  GrpcStatus out = from_grpc(ended);
  out.metadata = copy_metadata(context.GetServerTrailingMetadata());
  return out;
}

}  // namespace client_call_internal

}  // namespace tavrel::wire
