/*
 * Plays an environment server from data the test sets. Handshake and Shutdown record the call and
 * pick their outcome under `mutex`, then build the reply from a copy once the lock is released.
 * Join hands back the receiving end of a bounded channel at once, while a detached coroutine reads
 * requests, asks the script for an action and pushes its items into the sending end. Tests read
 * the recordings and counters to see what the client did. The fixture wraps the service in an
 * adaptor and starts it before each test body.
 */
#include "env/testing/scripted_env_service.h"

#include <utility>

namespace tavrel::env::testing {

wire::env_pb::HandshakeResponse good_reply(std::uint32_t num_envs) {
  wire::env_pb::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = {std::string(wire::kWorkflowEdition)};
  reply.base->capabilities = {{"tavrel.test.cap", "true"}};
  reply.env_contract.emplace();
  reply.env_contract->num_envs = num_envs;
  reply.env_contract->spec.emplace();
  reply.env_contract->spec->id = "scripted-env";
  reply.env_contract->spec->observation_space.emplace();
  reply.env_contract->spec->action_space.emplace();
  return reply;
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>>> ScriptedEnvService::Handshake(
    wire::GrpcRequest<wire::env_pb::HandshakeRequest> request) {
  // The default is built first, so an empty script needs no branch of its own.
  HandshakeOutcome outcome = good_reply();
  {
    std::lock_guard lock(mutex);
    received.push_back(request);
    if (!script.empty()) {
      outcome = script.front();
      // With outcomes A and B queued, the first call pops A and leaves B; from then on size is 1,
      // nothing is popped, and B answers each later call.
      if (script.size() > 1) script.pop_front();
    }
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return wire::GrpcResponse<wire::env_pb::HandshakeResponse>{{}, std::move(*outcome)};
}

wire::env_pb::JoinResponse ScriptedEnvService::matching_reply(const wire::env_pb::JoinRequest& request) {
  wire::env_pb::JoinResponse reply;
  reply.request_id = request.request_id;
  // The case numbers are positions in the request's `kind` variant, so they must follow its
  // alternative order. Index 0 falls to the default and leaves the reply's kind unset, with the id
  // still filled in.
  switch (request.kind.index()) {
    case 1:
      reply.kind = wire::env_pb::ResetResponse{};
      break;
    case 2:
      reply.kind = wire::env_pb::StepResponse{};
      break;
    case 3:
      reply.kind = wire::env_pb::RenderResponse{};
      break;
    case 4:
      reply.kind = wire::env_pb::CloseEnvsResponse{};
      break;
    case 5:
      reply.kind = wire::env_pb::ConfigureEnvResponse{};
      break;
    default:
      break;
  }
  return reply;
}

ScriptedEnvService::JoinAction ScriptedEnvService::echo_action(const wire::env_pb::JoinRequest& request,
                                                               std::size_t) {
  return JoinAction{{JoinStreamItem(matching_reply(request))}, false, {}};
}

void ScriptedEnvService::set_responder(Responder responder) {
  std::lock_guard lock(mutex);
  // The captured responder ignores the request number. A Join already open picks the new script up
  // at its next request, because the script is read afresh for each one.
  join_script = [responder = std::move(responder)](const wire::env_pb::JoinRequest& request, std::size_t) {
    return JoinAction{{JoinStreamItem(responder(request))}, false, {}};
  };
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<ScriptedEnvService::JoinReplies>>> ScriptedEnvService::Join(
    wire::GrpcRequest<wire::InboundStream<wire::env_pb::JoinRequest>> request) {
  // Counting and recording metadata come before the refusal, so a refused call still shows in
  // `join_calls` and `join_metadata`, though not in `join_finished`.
  ++join_calls;
  {
    std::lock_guard lock(mutex);
    join_metadata.push_back(request.metadata);
  }
  if (join_refusal) co_return std::unexpected(*join_refusal);
  auto [sender, receiver] = base::make_bounded_channel<JoinStreamItem>(64);
  auto executor = co_await asio::this_coro::executor;
  // Spawned rather than awaited: the replies can only start flowing to the client once this
  // coroutine has returned the receiver. A pump that gets more than 64 items ahead of the reader
  // waits in send.
  asio::co_spawn(base::task_strand(executor), serve_join(std::move(request.message), std::move(sender)),
                 asio::detached);
  co_return wire::GrpcResponse<JoinReplies>{{}, std::move(receiver)};
}

std::vector<wire::env_pb::ShutdownRequest> ScriptedEnvService::shutdown_requests() {
  std::lock_guard lock(mutex);
  std::vector<wire::env_pb::ShutdownRequest> messages;
  for (const auto& call : shutdown_received) messages.push_back(call.message);
  return messages;
}

asio::awaitable<wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>>> ScriptedEnvService::Shutdown(
    wire::GrpcRequest<wire::env_pb::ShutdownRequest> request) {
  wire::GrpcResult<wire::env_pb::ShutdownResponse> outcome;
  {
    std::lock_guard lock(mutex);
    shutdown_received.push_back(request);
    outcome = shutdown_outcome;
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return wire::GrpcResponse<wire::env_pb::ShutdownResponse>{{}, std::move(*outcome)};
}

asio::awaitable<void> ScriptedEnvService::serve_join(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                                     base::BoundedSender<JoinStreamItem> replies) {
  auto serving = serve_join_requests(std::move(inbound), std::move(replies));
  // The loop has several exits, so the count is raised here, after whichever one it took.
  co_await std::move(serving);
  ++join_finished;
}

asio::awaitable<void> ScriptedEnvService::serve_join_requests(wire::InboundStream<wire::env_pb::JoinRequest> inbound,
                                                              base::BoundedSender<JoinStreamItem> replies) {
  for (std::size_t n = 0;; ++n) {
    auto next = inbound.next();
    auto item = co_await std::move(next);
    // An empty outer result is a failed stream; a present outer result with nothing inside is the
    // client ending its side. Just the second counts in `join_ends`.
    if (!item || !*item) {
      if (item) ++join_ends;
      co_return;
    }
    JoinScript script;
    {
      std::lock_guard lock(mutex);
      join_requests.push_back(**item);
      // The script is copied out so that it runs without the lock; a script may then call members
      // such as requests_seen(), which lock `mutex` themselves.
      script = join_script;
    }
    JoinAction action = script ? script(**item, n) : echo_action(**item, n);
    if (action.delay.count() > 0) {
      auto pause = base::sleep_for(action.delay);
      co_await std::move(pause);
    }
    for (auto& reply : action.items) {
      // Noted before the item is moved into the channel. A status item is sent first and then ends
      // the call, so items listed after it are not sent.
      const bool last = !reply.has_value();
      auto send = replies.send(std::move(reply));
      if (!co_await std::move(send)) co_return;
      if (last) co_return;
    }
    if (action.end) co_return;
  }
}

ScriptedServerFixture::ScriptedServerFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "envcl-test", .worker_threads = 2, .blocking_threads = 1}) {}

void ScriptedServerFixture::SetUp() {
  wire::EnvServiceServer adaptor(service_);
  // The limits go on the adaptor before it is moved into the server.
  adaptor.set_max_decoding_message_size(wire::kMaxMessageSize);
  adaptor.set_max_encoding_message_size(wire::kMaxMessageSize);
  start_server(std::move(adaptor));
}

}  // namespace tavrel::env::testing
