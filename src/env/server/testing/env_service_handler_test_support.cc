/*
 * Runs the environment service on a real gRPC server inside the test process and drives it through
 * a client channel. start builds the fake backend, the served context, the lifecycle and the
 * service, then opens the channel that handshake, shutdown and join call through, so it has to run
 * before them. Calls are asynchronous underneath and are waited for with run, which lets a test
 * read as a plain sequence. A refused call comes back as an error value for the test to inspect,
 * whereas a broken reply stream is reported as a test failure.
 */
#include "env/server/testing/env_service_handler_test_support.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

namespace tavrel::env::testing {

// Leaves `kind` as it is by default, for tests of a request that has an id but no chosen body.
JoinRequest empty_request(std::string id) {
  JoinRequest request;
  request.request_id = std::move(id);
  return request;
}

EnvServiceFixture::EnvServiceFixture()
    : wire::testing::GrpcServerFixture({.name_prefix = "envsvc-test", .worker_threads = 4, .blocking_threads = 2}) {}

void EnvServiceFixture::start(wire::ServeOptions options, EnvVariant variant,
                              std::optional<wire::SessionActivitySender> activity,
                              std::optional<std::size_t> max_decoding) {
  // Ends the earlier server before the backend, context and handler it works with are replaced. It
  // also runs on the first start, when no server is up yet.
  stop();
  auto backend = std::make_unique<FakeVectorEnv>(kLanes, spaces::testing::discrete_record(2),
                                                 spaces::testing::discrete_record(2), spaces::ValueTree::discrete(0));
  // Kept for scripting after ownership moves into env_. Each start replaces it, so a copy held by
  // a test from before a restart must not be used.
  fake_ = backend.get();
  wire::EnvContract contract;
  contract.id = "fake-env";
  contract.action_space = spaces::testing::discrete_record(2);
  contract.observation_space = spaces::testing::discrete_record(2);
  // With 7 here and 3 lanes in the backend, a test can tell which of the two numbers the service
  // used.
  contract.num_envs = 7;  // deliberately not the lane count
  env_ = std::make_shared<Guarded<ServedEnv>>(std::move(backend), contract, spaces::ValidationPolicy::Warn);
  lifecycle_ = wire::lifecycle_new();
  // token_ is read at this point, so a test that wants a token sets it before calling start.
  auto service = build_env_service(token_, std::move(options), env_, lifecycle_, std::move(activity), variant);
  if (max_decoding) service.set_max_decoding_message_size(*max_decoding);
  handler_ = std::dynamic_pointer_cast<EnvServiceHandler>(service.implementation());
  // The cast gives null for any other implementation type. The assertion then leaves start only,
  // not the calling test.
  ASSERT_NE(handler_, nullptr);
  start_server(std::move(service));
  // A fatal assertion inside start_server returns from that function alone, so without this check
  // a channel would be opened to a server that never came up.
  if (::testing::Test::HasFatalFailure()) return;
  channel_ =
      grpc::CreateCustomChannel(host_port(), grpc::InsecureChannelCredentials(), wire::client_channel_arguments());
}

// nullopt sends no authorization entry at all, while an empty string sends one with an empty
// value. The token goes in exactly as given, with no scheme put before it.
wire::GrpcMetadata EnvServiceFixture::token_metadata(std::optional<std::string> token) {
  wire::GrpcMetadata metadata;
  if (token) metadata.emplace("authorization", *token);
  return metadata;
}

wire::env_pb::HandshakeRequest EnvServiceFixture::handshake_of(std::string generation) {
  wire::env_pb::HandshakeRequest request;
  request.base = wire::handshake_request_base("tavrel-test-client");
  // Overrides the generation filled in by the helper, so a test can present a matching or a
  // foreign one in an otherwise ordinary handshake.
  request.base->protocol_generation = std::move(generation);
  return request;
}

wire::env_pb::ShutdownRequest EnvServiceFixture::shutdown_of(std::string reason) {
  wire::env_pb::ShutdownRequest request;
  request.base.emplace();
  request.base->reason = std::move(reason);
  return request;
}

wire::GrpcResult<wire::GrpcResponse<wire::env_pb::HandshakeResponse>> EnvServiceFixture::handshake(
    wire::env_pb::HandshakeRequest request, wire::GrpcMetadata metadata) {
  wire::GrpcRequest<wire::env_pb::HandshakeRequest> call{std::move(metadata), std::move(request)};
  return run(wire::unary_call<wire::env_pb::HandshakeResponse>(channel_, wire::EnvServiceMessages::kHandshakePath,
                                                               std::move(call)));
}

wire::GrpcResult<wire::GrpcResponse<wire::env_pb::ShutdownResponse>> EnvServiceFixture::shutdown(
    wire::env_pb::ShutdownRequest request, wire::GrpcMetadata metadata) {
  wire::GrpcRequest<wire::env_pb::ShutdownRequest> call{std::move(metadata), std::move(request)};
  return run(wire::unary_call<wire::env_pb::ShutdownResponse>(channel_, wire::EnvServiceMessages::kShutdownPath,
                                                              std::move(call)));
}

wire::GrpcResult<JoinClient> EnvServiceFixture::join(wire::GrpcMetadata metadata) {
  // The receiver feeds the call and the sender stays with the test. Up to 16 requests can wait in
  // the channel.
  auto [sender, receiver] = base::make_bounded_channel<JoinRequest>(16);
  auto opened = run(wire::bidi_call<JoinResponse, JoinRequest>(channel_, wire::EnvServiceMessages::kJoinPath,
                                                               std::move(metadata), std::move(receiver)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return JoinClient{std::move(opened->message), std::move(sender)};
}

void EnvServiceFixture::send(JoinClient& client, JoinRequest request) {
  // try_send does not wait, so a full channel fails the test here instead of blocking it.
  ASSERT_TRUE(client.requests.try_send(std::move(request)).has_value());
}

std::optional<JoinResponse> EnvServiceFixture::next_reply(JoinClient& client) {
  // Two layers come back: the outer result holds a stream error, the inner optional is empty at
  // the normal end. Both end as nullopt for the caller, but the error also records a failure.
  auto item = run(client.replies.next());
  if (!item) {
    ADD_FAILURE() << "reply stream failed: " << item.error().code_number() << " " << item.error().message;
    return std::nullopt;
  }
  return std::move(*item);
}

void EnvServiceFixture::close_requests(JoinClient& client) {
  // The replacement belongs to a new channel whose receiver dies with the temporary pair, so
  // nothing sent afterwards can reach the call.
  client.requests = base::make_bounded_channel<JoinRequest>(1).first;  // drops the only sender
}

void EnvServiceFixture::finish(JoinClient& client) {
  // Must precede the loop: the server may keep the stream open while requests can still arrive,
  // and the drain would then wait without end.
  close_requests(client);
  while (next_reply(client)) {
  }
}

// Needs a completed start, since handler_ is null before it. The value is a snapshot; a test
// waiting for a change can poll it with eventually.
bool EnvServiceFixture::session_active() const { return handler_->session_active()->load(); }

wire::env_pb::StepRequest EnvServiceFixture::step_all() {
  std::vector<spaces::ValueTree> actions(kLanes, spaces::ValueTree::discrete(0));
  wire::env_pb::StepRequest step;
  step.action = *wire::encode_space_value(actions, spaces::testing::discrete_record(2));
  return step;
}

}  // namespace tavrel::env::testing
