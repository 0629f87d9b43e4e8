// The model Join stream on the client side: open, round trip, response pump,
// failing the waiters, and the request ids.
#include "model/client/internal/model_join_stream.h"

#include <utility>
#include <vector>

#include "base/grpc_status_name.h"
#include "base/log.h"
#include "base/task_strand.h"
#include "model/client/internal/model_client_state.h"
#include "model/client/internal/model_reply_kind_debug.h"
#include "model/model_log_targets.h"
#include "wire/grpc_client_call.h"
#include "wire/service_interfaces.h"
#include "wire/status_mapping.h"
#include "wire/token.h"

namespace tavrel::model {
namespace {

using ModelRoundTrip = std::expected<wire::model_pb::JoinResponse, wire::WireError>;

// Shared by the three exits of model_join_roundtrip where the stream is gone: the map is closed
// before the request registers, the queue refuses the send, or the slot ends without a value.
// Callers see the same error for each.
ModelRoundTrip model_connection_closed() {
  return std::unexpected(wire::WireError::transport(wire::TransportError::ConnectionClosed{}));
}

// Removes the entry under `id`, if any, when its request never left.
void forget_model_request(PendingModelRequests& pending, const std::string& id) {
  // The slot goes after the lock is released.
  std::optional<ModelReplySender> dropped;
  // Locals are destroyed in reverse order, so this guard must stay declared after `dropped`: the
  // mutex is free by the time the sender is destroyed.
  std::lock_guard lock(pending.mutex);
  auto found = pending.slots.find(id);
  // The pump may have taken the whole map between the registration and the failed send. The entry
  // is then gone already and there is nothing to undo.
  if (found == pending.slots.end()) return;
  dropped.emplace(std::move(found->second));
  pending.slots.erase(found);
}

}  // namespace

// Works in an order that leaves the client untouched until the call is admitted: token metadata,
// queue, call, and only then the sender and the pump. Each early return therefore drops only
// locals.
asio::awaitable<std::expected<void, wire::WireError>> open_model_join_stream(ModelClient& client) {
  auto metadata = wire::token_metadata(client.token());
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  // The two ends part here: `outbound` moves into the call, which sends what it takes from the
  // queue, while `requests` stays local until it is installed in the client.
  auto [requests, outbound] = base::make_bounded_channel<wire::model_pb::JoinRequest>(kModelJoinQueueCapacity);
  auto call = wire::bidi_call<wire::model_pb::JoinResponse, wire::model_pb::JoinRequest>(
      client.channel(), wire::ModelServiceMessages::kJoinPath, std::move(*metadata), std::move(outbound));
  auto opened = co_await std::move(call);
  if (!opened) co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(opened.error())));
  auto& join_tx = ModelClientState::join_tx(client);
  join_tx.reset();
  join_tx.emplace(std::move(requests));
  auto executor = co_await asio::this_coro::executor;
  // The shared pointer is passed by value, so the pump gets its own share of the same map in which
  // model_join_roundtrip registers.
  spawn_model_stream_pump(executor, std::move(opened->message), client.pending());
  co_return std::expected<void, wire::WireError>{};
}

// Registers a slot, queues the request, then waits on the slot's receiver; the pump completes it
// from its own task. Registration has to come before the send, or a fast reply could reach the
// pump before its entry exists and be discarded as unknown.
asio::awaitable<ModelRoundTrip> model_join_roundtrip(ModelClient& client, wire::model_pb::JoinRequest request) {
  const std::string_view kind = model_request_kind_name(request);
  // Copied because `request` is moved into the queue below, while the id is still needed to remove
  // the entry and for the log records. `kind` can be a view, since the names it points to are
  // static.
  const std::string request_id = request.request_id;
  auto& installed = ModelClientState::join_tx(client);
  if (!installed) co_return std::unexpected(wire::WireError::client(wire::ClientError::NotHandshaked));
  // Own copies: the waits below never reach back into the client.
  auto join_tx = *installed;
  std::shared_ptr<PendingModelRequests> pending = client.pending();
  auto [slot, reply] = base::make_oneshot<ModelReplyItem>();
  {
    // The closed check and the insert share one critical section. fail_pending_requests sets
    // `closed` and empties the map under the same mutex, so a request is either refused here or is
    // in the map when the waiters are failed, never stranded between the two.
    std::unique_lock lock(pending->mutex);
    if (pending->closed) {
      lock.unlock();
      co_return model_connection_closed();
    }
    // Checked before the insert so that the first holder keeps its slot. With "a" waiting, a
    // second "a" gets the decode error, and the reply to "a" still reaches the first caller.
    if (pending->slots.contains(request_id)) {
      std::string text = "request_id " + request_id + " is already in flight on this stream";
      lock.unlock();
      co_return std::unexpected(wire::WireError::protocol(wire::ProtocolError::decode(std::move(text))));
    }
    pending->slots.emplace(request_id, std::move(slot));
  }
  // Waits while the queue is full. A caller giving up here leaves the entry
  // behind, never sent: its id stays taken until the stream stops.
  auto send = join_tx.send(std::move(request));
  auto sent = co_await std::move(send);
  if (!sent) {
    forget_model_request(*pending, request_id);
    co_return model_connection_closed();
  }
  auto receive = reply.recv();
  auto item = co_await std::move(receive);
  // The result has two layers: the outer one says whether the slot delivered anything, the inner
  // one is the ModelReplyItem, a reply or a status. This branch is the outer failure, with no
  // status to report.
  if (!item) {
    TAVREL_ERROR(kClientLogTarget, "model join stream closed while waiting for response",
                 TAVREL_FIELD("request_id", request_id), TAVREL_FIELD("request_kind", kind));
    co_return model_connection_closed();
  }
  // An orderly end of the stream also arrives here, because model_stream_teardown completes the
  // slots with Unavailable instead of dropping them.
  if (!*item) {
    const wire::GrpcStatus& status = item->error();
    TAVREL_ERROR(kClientLogTarget, "model join stream returned an error status", TAVREL_FIELD("request_id", request_id),
                 TAVREL_FIELD("request_kind", kind), TAVREL_FIELD("code", base::grpc_status_name(status.code_number())),
                 TAVREL_FIELD("message", status.message));
    co_return std::unexpected(wire::status_to_transport_error(wire::to_grpc(status)));
  }
  co_return std::move(**item);
}

void spawn_model_stream_pump(const asio::any_io_executor& executor,
                             wire::InboundStream<wire::model_pb::JoinResponse> replies,
                             std::shared_ptr<PendingModelRequests> pending) {
  // Detached on purpose: the pump owns the reply stream and its own share of
  // the map, so it outlives the client and ends with the stream.
  asio::co_spawn(base::task_strand(executor), model_stream_pump(std::move(replies), std::move(pending)),
                 asio::detached);
}

// The only reader of the reply stream, handling one item per turn. Both ways out of the loop close
// the pending map first, so no waiter outlasts the pump unanswered.
asio::awaitable<void> model_stream_pump(wire::InboundStream<wire::model_pb::JoinResponse> replies,
                                        std::shared_ptr<PendingModelRequests> pending) {
  for (;;) {
    auto next = replies.next();
    auto item = co_await std::move(next);
    if (!item) {
      const wire::GrpcStatus& status = item.error();
      bool waiting = false;
      {
        // This look at the map only picks the log level. A request that registers after the lock
        // is released is still failed by fail_pending_requests below, even if the record was
        // written as DEBUG.
        std::lock_guard lock(pending->mutex);
        waiting = !pending->slots.empty();
      }
      const std::string_view code = base::grpc_status_name(status.code_number());
      // A status on this side of gRPC carries no underlying error object.
      if (waiting) {
        TAVREL_ERROR(kStreamLogTarget, "model join stream error from server", TAVREL_FIELD("code", code),
                     TAVREL_FIELD("message", status.message), TAVREL_FIELD("source", "None"));
      } else {
        TAVREL_DEBUG(kStreamLogTarget, "model join stream closed on teardown", TAVREL_FIELD("code", code),
                     TAVREL_FIELD("source", "None"));
      }
      fail_pending_requests(*pending, status.code, status.message);
      co_return;
    }
    // The outer layer held no error, so an empty inner one means the server finished the stream in
    // order.
    if (!*item) {
      TAVREL_WARN(kStreamLogTarget, "model join stream ended");
      model_stream_teardown(*pending);
      co_return;
    }
    wire::model_pb::JoinResponse& response = **item;
    std::optional<ModelReplySender> slot;
    {
      std::lock_guard lock(pending->mutex);
      auto found = pending->slots.find(response.request_id);
      if (found != pending->slots.end()) {
        // Moving the slot out and erasing the entry under one lock means that a single reply can
        // claim an id. After the first reply for "a", a second one finds no entry and is discarded
        // with the warning, and a caller that has its reply can use "a" again at once.
        slot.emplace(std::move(found->second));
        pending->slots.erase(found);
      }
    }
    if (!slot) {
      TAVREL_WARN(kStreamLogTarget, "discarding model response with no pending request id",
                  TAVREL_FIELD("stale_request_id", response.request_id),
                  TAVREL_FIELD("response_kind", model_reply_kind_debug(response)));
      // A stray reply costs only itself; the stream goes on serving the other waiters.
      continue;
    }
    // A waiter that gave up is gone: the reply is dropped without a word.
    (void)slot->send(ModelReplyItem(std::move(response)));
  }
}

// Closing and swapping happen under one lock. With three requests waiting, the shared map becomes
// empty and closed in one step, and the three slots are then completed from the local map.
void fail_pending_requests(PendingModelRequests& pending, wire::GrpcCode code, std::string_view message) {
  std::unordered_map<std::string, ModelReplySender> waiting;
  {
    std::lock_guard lock(pending.mutex);
    pending.closed = true;
    waiting.swap(pending.slots);
  }
  // Each waiter gets its own copy of the text, as `message` is only a view of the caller's string.
  for (auto& [id, slot] : waiting) {
    (void)slot.send(ModelReplyItem(std::unexpect, wire::GrpcStatus{code, std::string(message), {}}));
  }
}

// An orderly end brings no status of its own, so one is made up here to let the waiters fail along
// the same path as after a server error.
void model_stream_teardown(PendingModelRequests& pending) {
  fail_pending_requests(pending, wire::GrpcCode::Unavailable, "model join stream ended");
}

// fetch_add returns the value before the addition, hence the + 1: a counter at 0 gives
// "model-grpc-req-1". Being atomic, it gives concurrent requests different numbers.
std::string next_model_request_id(const ModelClient& client) {
  const std::uint64_t n = ModelClientState::request_counter(client).fetch_add(1, std::memory_order_seq_cst) + 1;
  return "model-grpc-req-" + std::to_string(n);
}

std::string request_id_or_next(const std::optional<wire::model_pb::AdapterContext>& context,
                               const ModelClient& client) {
  // An empty id counts as none given. Ids from callers and generated ids share one map, so a
  // caller's id equal to a generated one still in flight is refused by model_join_roundtrip.
  if (context && !context->request_id.empty()) return context->request_id;
  return next_model_request_id(client);
}

std::string_view model_request_kind_name(const wire::model_pb::JoinRequest& request) {
  // Indexed by the position of the active alternative in the request's `kind`, so index 0 gives
  // "empty" and index 2 gives "predict". The order must follow the variant's, and a new
  // alternative needs its name at the same position.
  static constexpr std::string_view kNames[] = {"empty",           "resolve_adapter", "predict",      "release_adapter",
                                                "close",           "grouped_predict", "reset_adapter"};
  return kNames[request.kind.index()];
}

}  // namespace tavrel::model
