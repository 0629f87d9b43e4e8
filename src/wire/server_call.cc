// The reactor behind ServerCall and the unimplemented answer.
#include "wire/server_call.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/oneshot.h"
#include "wire/grpc_byte_buffer.h"

// gRPC C++ 1.51 keeps the flags of the last message a call received (the
// compressed flag among them) only behind this accessor of its core library,
// exported but declared in no installed header.
std::uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace tavrel::wire {

namespace {

// gRPC core's flag for a message received with the compressed bit set
// (GRPC_WRITE_INTERNAL_COMPRESS of its transport layer).
constexpr std::uint32_t kMessageCompressedFlag = 0x80000000u;

enum class ReadOutcome { kMessage, kEnd, kCancelled };

class CallReactor;

}  // namespace

struct ServerCallState {
  grpc::GenericCallbackServerContext* context = nullptr;
  GrpcMetadata client_metadata;
  base::CancelSignal ended;

  std::mutex mutex;        // guards `finished` and the starting of operations
  bool finished = false;   // Finish was called: `reactor` may be gone
  CallReactor* reactor = nullptr;

  // Each written by the coroutine side before it starts the operation and
  // taken by the matching callback; one operation of each kind at a time.
  grpc::ByteBuffer read_buffer;
  // Whether the message in read_buffer was flagged as compressed; read by
  // the callback, while the call's context is certainly alive.
  bool read_compressed = false;
  std::optional<base::OneshotSender<ReadOutcome>> read_done;
  grpc::ByteBuffer write_buffer;
  std::optional<base::OneshotSender<bool>> write_done;
  std::optional<base::OneshotSender<bool>> metadata_done;

  void finish(const GrpcStatus& status);
};

namespace {

template <class T>
void fulfil(std::optional<base::OneshotSender<T>>& slot, T value) {
  if (!slot) return;
  auto sender = std::move(*slot);
  slot.reset();
  sender.send(std::move(value));
}

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit CallReactor(std::shared_ptr<ServerCallState> state) : state_(std::move(state)) {}

  void OnReadDone(bool ok) override {
    // The flags are read here: once the coroutine resumes, another one may
    // already have finished the call, and gRPC released its context.
    state_->read_compressed =
        ok && (grpc_call_test_only_get_message_flags(state_->context->c_call()) & kMessageCompressedFlag) != 0;
    ReadOutcome outcome = ok ? ReadOutcome::kMessage
                             : (state_->context->IsCancelled() ? ReadOutcome::kCancelled
                                                               : ReadOutcome::kEnd);
    fulfil(state_->read_done, outcome);
  }
  void OnWriteDone(bool ok) override { fulfil(state_->write_done, ok); }
  void OnSendInitialMetadataDone(bool ok) override { fulfil(state_->metadata_done, ok); }
  void OnCancel() override { state_->ended.trigger(); }
  void OnDone() override {
    state_->ended.trigger();
    // Operations still awaited (none normally: finish comes last) see failure.
    fulfil(state_->read_done, ReadOutcome::kCancelled);
    fulfil(state_->write_done, false);
    fulfil(state_->metadata_done, false);
    delete this;
  }

 private:
  std::shared_ptr<ServerCallState> state_;
};

class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(to_grpc(unimplemented_method_status())); }
  void OnDone() override { delete this; }
};

void add_initial_metadata(grpc::GenericCallbackServerContext* context, const GrpcMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (is_sendable_metadata(key, value)) context->AddInitialMetadata(key, value);
  }
}

}  // namespace

void ServerCallState::finish(const GrpcStatus& status) {
  std::lock_guard lock(mutex);
  if (finished) return;
  finished = true;
  for (const auto& [key, value] : status.metadata) {
    if (is_sendable_metadata(key, value)) context->AddTrailingMetadata(key, value);
  }
  reactor->Finish(to_grpc(status));
}

std::pair<std::shared_ptr<ServerCall>, grpc::ServerGenericBidiReactor*> ServerCall::create(
    grpc::GenericCallbackServerContext* context) {
  auto state = std::make_shared<ServerCallState>();
  state->context = context;
  state->client_metadata = copy_metadata(context->client_metadata());
  auto* reactor = new CallReactor(state);
  state->reactor = reactor;
  return {std::shared_ptr<ServerCall>(new ServerCall(std::move(state))), reactor};
}

ServerCall::~ServerCall() { state_->finish(call_cancelled_status()); }

const GrpcMetadata& ServerCall::client_metadata() const { return state_->client_metadata; }

const base::CancelSignal& ServerCall::ended() const { return state_->ended; }

asio::awaitable<RawInboundItem> ServerCall::read(std::size_t limit) {
  auto state = state_;
  auto [sender, receiver] = base::make_oneshot<ReadOutcome>();
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) co_return std::unexpected(call_cancelled_status());
    state->read_done.emplace(std::move(sender));
    state->reactor->StartRead(&state->read_buffer);
  }
  auto outcome = co_await receiver.recv();
  if (!outcome || *outcome == ReadOutcome::kCancelled) {
    co_return std::unexpected(call_cancelled_status());
  }
  if (*outcome == ReadOutcome::kEnd) co_return std::optional<base::SharedBytes>{};
  // gRPC core refuses every grpc-encoding but identity and hands a message
  // flagged as compressed on as if it were plain; its bytes are compressed
  // with an algorithm nobody named, so they are refused, never decoded.
  if (state->read_compressed) {
    state->read_buffer.Clear();
    co_return std::unexpected(compressed_flag_status());
  }
  std::size_t length = state->read_buffer.Length();
  if (length > limit) {
    state->read_buffer.Clear();
    co_return std::unexpected(decoded_message_too_large_status(length, limit));
  }
  auto bytes = shared_bytes_of(state->read_buffer);
  state->read_buffer.Clear();
  co_return std::optional<base::SharedBytes>(std::move(bytes));
}

asio::awaitable<bool> ServerCall::send_initial_metadata(const GrpcMetadata& metadata) {
  auto state = state_;
  auto [sender, receiver] = base::make_oneshot<bool>();
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) co_return false;
    add_initial_metadata(state->context, metadata);
    state->metadata_done.emplace(std::move(sender));
    state->reactor->StartSendInitialMetadata();
  }
  auto ok = co_await receiver.recv();
  co_return ok && *ok;
}

asio::awaitable<bool> ServerCall::write(grpc::ByteBuffer message) {
  auto state = state_;
  auto started = start_write(std::move(message));
  if (!started) co_return false;
  auto ok = co_await started->recv();
  co_return ok && *ok;
}

std::optional<base::OneshotReceiver<bool>> ServerCall::start_write(grpc::ByteBuffer message) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  std::lock_guard lock(state_->mutex);
  if (state_->finished) return std::nullopt;
  state_->write_buffer = std::move(message);
  state_->write_done.emplace(std::move(sender));
  state_->reactor->StartWrite(&state_->write_buffer);
  return std::move(receiver);
}

void ServerCall::finish(const GrpcStatus& status) { state_->finish(status); }

void ServerCall::write_and_finish(const GrpcMetadata& metadata, grpc::ByteBuffer message) {
  std::lock_guard lock(state_->mutex);
  if (state_->finished) return;
  state_->finished = true;
  add_initial_metadata(state_->context, metadata);
  state_->write_buffer = std::move(message);
  state_->reactor->StartWriteAndFinish(&state_->write_buffer, grpc::WriteOptions(),
                                       grpc::Status::OK);
}

grpc::ServerGenericBidiReactor* unimplemented_reactor() { return new UnimplementedReactor(); }

}  // namespace tavrel::wire
