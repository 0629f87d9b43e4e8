// The state behind ServerCall: gRPC's context and stream of one call, the
// tags of its operations and what they fulfil.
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

enum class CallOp { kRead, kWrite, kMetadata, kFinish, kDone };

void add_initial_metadata(grpc::GenericServerContext& context, const GrpcMetadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (is_sendable_metadata(key, value)) context.AddInitialMetadata(key, value);
  }
}

}  // namespace

struct ServerCallState {
  // What gRPC fills in for the call; let go as soon as the call is over.
  struct Slot {
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream{&context};
  };

  class OpTag final : public CqTag {
   public:
    OpTag(ServerCallState* state, CallOp op) : state_(state), op_(op) {}
    void complete(bool ok) override { state_->completed(op_, ok); }

   private:
    ServerCallState* state_;
    CallOp op_;
  };

  std::string method;
  GrpcMetadata client_metadata;
  base::CancelSignal ended;
  std::function<void()> over_hook;

  std::mutex mutex;
  std::unique_ptr<Slot> slot;                 // null once the call is over and released
  std::shared_ptr<ServerCallState> keep;      // while gRPC may still deliver a tag
  bool finished = false;                      // no operation starts any more
  bool over = false;                          // the done tag arrived
  int pending = 0;                            // started operations not yet completed, and the arrival
  bool write_pending = false;
  std::optional<grpc::Status> deferred_finish;  // asked while a write was pending

  // Each written by the coroutine side before it starts the operation and
  // taken by the matching completion; one operation of each kind at a time.
  grpc::ByteBuffer read_buffer;
  bool read_compressed = false;
  std::optional<base::OneshotSender<ReadOutcome>> read_done;
  grpc::ByteBuffer write_buffer;
  std::optional<base::OneshotSender<bool>> write_done;
  std::optional<base::OneshotSender<bool>> metadata_done;

  OpTag read_tag{this, CallOp::kRead};
  OpTag write_tag{this, CallOp::kWrite};
  OpTag metadata_tag{this, CallOp::kMetadata};
  OpTag finish_tag{this, CallOp::kFinish};
  OpTag done_tag{this, CallOp::kDone};

  // Under mutex: starts gRPC's Finish with `status`, now or after the
  // pending write.
  void start_finish(grpc::Status status) {
    if (write_pending) {
      deferred_finish = std::move(status);
      return;
    }
    ++pending;
    slot->stream.Finish(status, &finish_tag);
  }

  void finish(const GrpcStatus& status) {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    for (const auto& [key, value] : status.metadata) {
      if (is_sendable_metadata(key, value)) slot->context.AddTrailingMetadata(key, value);
    }
    start_finish(to_grpc(status));
  }

  // Under mutex: hands out what the call no longer needs once it is over
  // and gRPC holds none of its tags; destroyed by the caller outside the
  // lock (the state itself possibly with `keep`).
  void release_if_done(std::unique_ptr<Slot>& slot_out, std::shared_ptr<ServerCallState>& keep_out,
                       std::function<void()>& hook_out) {
    if (!over || pending != 0 || !slot) return;
    slot_out = std::move(slot);
    keep_out = std::move(keep);
    hook_out = std::move(over_hook);
    over_hook = nullptr;
  }

  void completed(CallOp op, bool ok) {
    std::unique_ptr<Slot> gone_slot;
    std::shared_ptr<ServerCallState> gone_keep;
    std::optional<base::OneshotSender<ReadOutcome>> read_sender;
    ReadOutcome read_outcome = ReadOutcome::kEnd;
    std::optional<base::OneshotSender<bool>> bool_sender;
    // A copy of `ended` (copies share the signal): once the lock is let go,
    // another completion may release the last hold on this state, so
    // nothing after the lock may touch a member.
    std::optional<base::CancelSignal> ended_signal;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      switch (op) {
        case CallOp::kRead:
          // The flags are read here, while gRPC's context certainly lives.
          read_compressed =
              ok && (grpc_call_test_only_get_message_flags(slot->context.c_call()) & kMessageCompressedFlag) != 0;
          read_outcome = ok ? ReadOutcome::kMessage
                            : (slot->context.IsCancelled() ? ReadOutcome::kCancelled : ReadOutcome::kEnd);
          read_sender = std::move(read_done);
          read_done.reset();
          --pending;
          break;
        case CallOp::kWrite:
          write_pending = false;
          bool_sender = std::move(write_done);
          write_done.reset();
          if (deferred_finish) {
            auto status = std::move(*deferred_finish);
            deferred_finish.reset();
            start_finish(std::move(status));
          }
          --pending;
          break;
        case CallOp::kMetadata:
          bool_sender = std::move(metadata_done);
          metadata_done.reset();
          --pending;
          break;
        case CallOp::kFinish:
          --pending;
          break;
        case CallOp::kDone:
          over = true;
          finished = true;
          ended_signal = ended;
          break;
      }
      if (op == CallOp::kWrite || op == CallOp::kMetadata) {
        // A send that completes after the call is over failed, whatever
        // gRPC says.
        if (over) ok = false;
      }
      release_if_done(gone_slot, gone_keep, hook);
    }
    if (read_sender) read_sender->send(read_outcome);
    if (bool_sender) bool_sender->send(ok);
    if (ended_signal) ended_signal->trigger();
    // gRPC's context goes before the router hears that the call is gone.
    gone_slot.reset();
    if (hook) hook();
    gone_keep.reset();  // possibly the last reference to this state: nothing after it
  }
};

std::shared_ptr<ServerCall> ServerCall::request(grpc::AsyncGenericService& service, grpc::CompletionQueue& call_queue,
                                                grpc::ServerCompletionQueue& notification_queue, CqTag& arrived) {
  auto state = std::make_shared<ServerCallState>();
  state->slot = std::make_unique<ServerCallState::Slot>();
  state->keep = state;
  state->pending = 1;  // the arrival: the context is read then
  state->slot->context.AsyncNotifyWhenDone(&state->done_tag);
  service.RequestCall(&state->slot->context, &state->slot->stream, &call_queue, &notification_queue, &arrived);
  return std::shared_ptr<ServerCall>(new ServerCall(std::move(state)));
}

void ServerCall::arrived(bool ok, std::function<void()> over) {
  std::unique_ptr<ServerCallState::Slot> gone_slot;
  std::shared_ptr<ServerCallState> gone_keep;
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    --state_->pending;
    if (ok) {
      state_->over_hook = std::move(over);
      state_->method = state_->slot->context.method();
      state_->client_metadata = copy_metadata(state_->slot->context.client_metadata());
    } else {
      // No call came, so no done tag will either.
      state_->finished = true;
      state_->over = true;
    }
    state_->release_if_done(gone_slot, gone_keep, hook);
  }
  gone_slot.reset();
  if (hook) hook();
}

ServerCall::~ServerCall() { state_->finish(call_cancelled_status()); }

const std::string& ServerCall::method() const { return state_->method; }

const GrpcMetadata& ServerCall::client_metadata() const { return state_->client_metadata; }

const base::CancelSignal& ServerCall::ended() const { return state_->ended; }

asio::awaitable<RawInboundItem> ServerCall::read(std::size_t limit) {
  auto state = state_;
  auto [sender, receiver] = base::make_oneshot<ReadOutcome>();
  {
    std::lock_guard lock(state->mutex);
    if (state->finished) co_return std::unexpected(call_cancelled_status());
    state->read_done.emplace(std::move(sender));
    ++state->pending;
    state->slot->stream.Read(&state->read_buffer, &state->read_tag);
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
    add_initial_metadata(state->slot->context, metadata);
    state->metadata_done.emplace(std::move(sender));
    ++state->pending;
    state->slot->stream.SendInitialMetadata(&state->metadata_tag);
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
  state_->write_pending = true;
  ++state_->pending;
  state_->slot->stream.Write(state_->write_buffer, &state_->write_tag);
  return std::move(receiver);
}

void ServerCall::finish(const GrpcStatus& status) { state_->finish(status); }

void ServerCall::write_and_finish(const GrpcMetadata& metadata, grpc::ByteBuffer message) {
  std::lock_guard lock(state_->mutex);
  if (state_->finished) return;
  state_->finished = true;
  add_initial_metadata(state_->slot->context, metadata);
  state_->write_buffer = std::move(message);
  ++state_->pending;
  state_->slot->stream.WriteAndFinish(state_->write_buffer, grpc::WriteOptions(), grpc::Status::OK,
                                      &state_->finish_tag);
}

}  // namespace tavrel::wire
