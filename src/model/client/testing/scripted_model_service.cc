/*
 * Plays the server's side of a model client test, with answers and recordings that the test
 * controls. Handshake answers from a queue of outcomes, while Join hands back the receiving end of
 * a channel and leaves a detached serve_join loop to fill it. The fixture serves one shared
 * service object, so a test can change the scripts and read the recordings while the server runs.
 */
#include "model/client/testing/scripted_model_service.h"

#include <cstdlib>
#include <utility>

#include "base/task_strand.h"
#include "base/timed.h"
#include "wire/handshake.h"
#include "wire/service_adaptor.h"

namespace tavrel::model::testing {

wire::model_pb::HandshakeResponse good_model_handshake() {
  wire::model_pb::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = wire::supported_editions();
  reply.base->capabilities = {{"tavrel.test.cap", "true"}};
  return reply;
}

// The variant index of the request picks the reply, so the cases depend on the order of the
// request's alternatives: index 2, for instance, gets a PredictResponse. An index outside 1 to 6
// leaves the reply's kind unset.
wire::model_pb::JoinResponse ScriptedModelService::matching_reply(const wire::model_pb::JoinRequest& request) {
  wire::model_pb::JoinResponse reply;
  reply.request_id = request.request_id;
  switch (request.kind.index()) {
    case 1:
      reply.kind = wire::model_pb::ResolveAdapterResponse{};
      break;
    case 2:
      reply.kind = wire::model_pb::PredictResponse{};
      break;
    case 3:
      reply.kind = wire::model_pb::ReleaseAdapterResponse{};
      break;
    case 4:
      reply.kind = wire::model_pb::CloseParticipantResponse{};
      break;
    case 5:
      reply.kind = wire::model_pb::GroupedPredictResponse{};
      break;
    case 6:
      reply.kind = wire::model_pb::ResetAdapterResponse{};
      break;
    default:
      break;
  }
  return reply;
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::HandshakeResponse>>>
ScriptedModelService::Handshake(wire::GrpcRequest<wire::model_pb::HandshakeRequest> request) {
  ModelHandshakeOutcome outcome = good_model_handshake();
  {
    std::lock_guard lock(mutex);
    handshake_metadata.push_back(request.metadata);
    // The outcome is copied, and dropped from the queue only while another follows it: a script of
    // A then B answers A, B, B.
    if (!script.empty()) {
      outcome = script.front();
      if (script.size() > 1) script.pop_front();
    }
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return wire::GrpcResponse<wire::model_pb::HandshakeResponse>{{}, std::move(*outcome)};
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<ScriptedModelService::JoinReplies>>> ScriptedModelService::Join(
    wire::GrpcRequest<wire::InboundStream<wire::model_pb::JoinRequest>> request) {
  // Counted and recorded ahead of the refusal, so refused calls show up in join_calls and in the
  // metadata too.
  ++join_calls;
  {
    std::lock_guard lock(mutex);
    join_metadata_.push_back(request.metadata);
  }
  if (join_refusal) co_return std::unexpected(*join_refusal);
  auto [sender, receiver] = base::make_bounded_channel<JoinStreamItem>(64);
  auto executor = co_await asio::this_coro::executor;
  // The loop runs apart from this coroutine, so the call is answered without waiting for a first
  // request.
  asio::co_spawn(base::task_strand(executor), serve_join(std::move(request.message), std::move(sender)),
                 asio::detached);
  co_return wire::GrpcResponse<JoinReplies>{{}, std::move(receiver)};
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::model_pb::ShutdownResponse>>>
ScriptedModelService::Shutdown(wire::GrpcRequest<wire::model_pb::ShutdownRequest>) {
  co_return std::unexpected(wire::GrpcStatus{wire::GrpcCode::Unimplemented, "no shutdown here", {}});
}

asio::awaitable<void> ScriptedModelService::serve_join(wire::InboundStream<wire::model_pb::JoinRequest> inbound,
                                                       base::BoundedSender<JoinStreamItem> replies) {
  for (std::size_t n = 0;; ++n) {
    auto next = inbound.next();
    auto item = co_await std::move(next);
    // A failed read and a client that ended its side both finish the loop, but only the second
    // counts in join_ends.
    if (!item || !*item) {
      if (item) ++join_ends;
      co_return;
    }
    JoinScript script;
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply goes out, so a test that has the reply finds its request in
      // requests_seen. The script is copied here and called after the lock is released, because it
      // may itself call set_script, which takes the same mutex.
      join_requests_.push_back(**item);
      script = join_script_;
    }
    JoinAction action = script ? script(**item, n) : JoinAction{{JoinStreamItem(matching_reply(**item))}, false, {}};
    if (action.delay.count() > 0) {
      auto pause = base::sleep_for(action.delay);
      co_await std::move(pause);
    }
    for (auto& reply : action.items) {
      // An item without a value is a status and ends the call, so items listed after it are not
      // sent.
      const bool last = !reply.has_value();
      auto send = replies.send(std::move(reply));
      if (!co_await std::move(send)) co_return;
      if (last) co_return;
    }
    if (action.end) co_return;
  }
}

ScriptedModelServerFixture::ScriptedModelServerFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "mcl-test", .worker_threads = 2, .blocking_threads = 1}) {}

void ScriptedModelServerFixture::SetUp() {
  wire::ModelServiceServer adaptor(service_);
  adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
  adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
  start_server(std::move(adaptor));
}

ModelClient ScriptedModelServerFixture::connected(std::string token) {
  auto client = run(model_client_connect(host_port(), std::move(token)));
  // Without a client there is nothing to return, so the process aborts once the failure is
  // recorded.
  if (!client) {
    ADD_FAILURE() << client.error().message();
    std::abort();
  }
  return std::move(*client);
}

ModelClient ScriptedModelServerFixture::handshaked(std::string token) {
  auto client = connected(std::move(token));
  auto done = run(client.handshake());
  if (!done) {
    ADD_FAILURE() << done.error().message();
    std::abort();
  }
  return client;
}

}  // namespace tavrel::model::testing
