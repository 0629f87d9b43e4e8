// The route-token check and the two unary calls of the model service,
// called in process with their metadata.
#include "model/server/internal/model_service_handler.h"

#include <future>

#include <gtest/gtest.h>

#include "base/test_runtime_fixture.h"
#include "model/engine/model_engine.h"
#include "model/testing/scripted_model_worker.h"
#include "wire/handshake.h"

namespace tavrel::model {
namespace model_service_handler_test {

namespace pb = wire::model_pb;

// Runs the handler's coroutines directly, without a gRPC server, and compares whole statuses and
// replies. The helpers build a service and its requests, then pass each coroutine to the fixture's
// run to get a plain result. The service's state receives a copy of lifecycle_, and the tests
// watch shutdown through the fixture's own copy. A test that wants a fresh lifecycle must
// therefore assign lifecycle_ before it calls handler().
class ModelServiceCalls : public base::RuntimeFixture {
 protected:
  // A handler with `token` and `options`; the lifecycle is lifecycle_.
  std::shared_ptr<ModelServiceHandler> handler(std::string token, wire::ServeOptions options = {}) {
    auto state = std::make_shared<ModelServiceState>();
    state->route_token = std::move(token);
    state->options = options;
    state->lifecycle = lifecycle_;
    auto engine = engine_new(*rt_, std::make_shared<testing::ScriptedModelWorker>());
    // The two nulls are adapter_routes and stream_routes. The tests here make no Join call, so
    // neither is needed.
    state->dispatch =
        DispatchContext{std::make_shared<GuardedEngine>(engine), std::make_shared<ModelRouteTable>(), nullptr, nullptr};
    return std::make_shared<ModelServiceHandler>(std::move(state));
  }

  // With nullopt the entry is left out altogether, which is a different case from an entry with an
  // empty value.
  static wire::GrpcMetadata metadata_with(std::optional<std::string> authorization) {
    wire::GrpcMetadata metadata;
    if (authorization) metadata.emplace("authorization", std::move(*authorization));
    return metadata;
  }

  // With nullopt the message has no base, which is how the tests reach the missing-base status.
  // Otherwise the given text overwrites the generation in the standard base, so a test can send
  // one that is padded or foreign.
  static wire::GrpcRequest<pb::HandshakeRequest> hello(std::optional<std::string> generation,
                                                       wire::GrpcMetadata metadata = {}) {
    pb::HandshakeRequest message;
    if (generation) {
      message.base = wire::handshake_request_base(wire::kEnvComponent);
      message.base->protocol_generation = *generation;
    }
    return {std::move(metadata), std::move(message)};
  }

  // An empty string and nullopt differ here: the first sends a base with an empty reason, which
  // takes the default, and the second sends no base, which is refused.
  static wire::GrpcRequest<pb::ShutdownRequest> bye(std::optional<std::string> reason,
                                                    wire::GrpcMetadata metadata = {}) {
    pb::ShutdownRequest message;
    if (reason) message.base = wire::core_pb::ShutdownRequest{*reason};
    return {std::move(metadata), std::move(message)};
  }

  wire::GrpcResult<wire::GrpcResponse<pb::HandshakeResponse>> handshake(ModelServiceHandler& service,
                                                                        wire::GrpcRequest<pb::HandshakeRequest> request) {
    return run(service.Handshake(std::move(request)));
  }

  // Uses only its arguments and the fixture's run, and the racing test calls it from two threads
  // at once.
  wire::GrpcResult<wire::GrpcResponse<pb::ShutdownResponse>> shutdown(ModelServiceHandler& service,
                                                                      wire::GrpcRequest<pb::ShutdownRequest> request) {
    return run(service.Shutdown(std::move(request)));
  }

  wire::Lifecycle lifecycle_ = wire::lifecycle_new();
};

TEST_F(ModelServiceCalls, EveryCallPassesTheRouteTokenFirst) {
  struct Row {
    const char* reason;
    std::string configured;
    std::optional<std::string> presented;  // nullopt: no authorization entry
    bool admitted;
  };
  // The token must match byte for byte, so one trailing blank or a leading scheme word is enough
  // to refuse. In the row with the high byte the escape ends at "t", which is no hex digit, so
  // both sides hold the same six bytes and the call is still refused.
  const std::vector<Row> rows = {
      {"no token, nothing presented", "", std::nullopt, true},
      {"no token, any value", "", std::string("anything \x7f\xff", 11), true},
      {"missing", "s3cret", std::nullopt, false},
      {"a trailing blank", "s3cret", "s3cret ", false},
      {"a scheme word", "s3cret", "Bearer s3cret", false},
      {"a byte above 0x7E, even when it is the token's own", "s3cr\xe9t", "s3cr\xe9t", false},
      {"the exact value", "s3cret", "s3cret", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // A new lifecycle for each row, because a shutdown accepted in an admitted row would otherwise
    // still show as requested in the refused rows that follow.
    lifecycle_ = wire::lifecycle_new();
    wire::ServeOptions options;
    // Switched on so that an admitted Shutdown really reaches the lifecycle. Only then does an
    // untouched lifecycle in a refused row prove that the token check stopped the call.
    options.allow_remote_shutdown = true;
    auto service = handler(row.configured, options);
    const auto metadata = metadata_with(row.presented);

    auto admitted = service->admit_call(metadata);
    // Without a base, so an admitted call is refused with 3 and a refused
    // one shows that the token is looked at before the message.
    auto bare_hello = handshake(*service, hello(std::nullopt, metadata));
    auto bare_bye = shutdown(*service, bye(std::nullopt, metadata));
    auto hello_reply = handshake(*service, hello("tavrel-wire-v1", metadata));
    auto bye_reply = shutdown(*service, bye("token test", metadata));

    EXPECT_EQ(admitted.has_value(), row.admitted);
    // Both bare calls fail in every row, and only the status tells the cases apart. The assertion
    // comes first because error() may be read only when the result holds no value.
    ASSERT_FALSE(bare_hello.has_value());
    ASSERT_FALSE(bare_bye.has_value());
    if (row.admitted) {
      EXPECT_EQ(bare_hello.error(), (wire::GrpcStatus{wire::GrpcCode::InvalidArgument, "handshake request missing base", {}}));
      EXPECT_EQ(bare_bye.error(), (wire::GrpcStatus{wire::GrpcCode::InvalidArgument, "shutdown request missing base", {}}));
      EXPECT_TRUE(hello_reply.has_value());
      ASSERT_TRUE(bye_reply.has_value());
      EXPECT_TRUE(lifecycle_.shutdown_requested());
    } else {
      // One expected status for the direct check and all four calls, so a handler that answered a
      // bad token in its own way would fail here.
      const wire::GrpcStatus refused{wire::GrpcCode::Unauthenticated, "invalid route token", {}};
      EXPECT_EQ(admitted.error(), refused);
      EXPECT_EQ(bare_hello.error(), refused);
      EXPECT_EQ(bare_bye.error(), refused);
      ASSERT_FALSE(hello_reply.has_value());
      EXPECT_EQ(hello_reply.error(), refused);
      ASSERT_FALSE(bye_reply.has_value());
      EXPECT_EQ(bye_reply.error(), refused);
      EXPECT_FALSE(lifecycle_.shutdown_requested());
    }
  }
}

TEST_F(ModelServiceCalls, HandshakeAnswersEveryGenerationWithTheServersOffer) {
  auto service = handler("");
  // The blanks on both sides show that the generation is trimmed before it is compared.
  auto padded = handshake(*service, hello(" tavrel-wire-v1 "));
  ASSERT_TRUE(padded.has_value()) << padded.error().message;
  ASSERT_TRUE(padded->message.base.has_value());
  const auto& offer = *padded->message.base;
  EXPECT_TRUE(offer.compatible);
  EXPECT_EQ(offer.error_message, std::nullopt);
  EXPECT_EQ(offer.capabilities, (wire::core_pb::StringMap{{"tavrel.model.concurrent_predict.v1", "true"}}));
  EXPECT_EQ(offer.supported_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.8"});
  ASSERT_TRUE(offer.peer_info.has_value());
  EXPECT_EQ(offer.peer_info->component, "tavrel-model");

  // The trailing blank is deliberate: the expected text has two spaces after "V2", one sent by the
  // peer and one from the message itself.
  auto other = handshake(*service, hello("Tavrel-Wire-V2 "));
  ASSERT_TRUE(other.has_value()) << "an incompatible peer is answered, not refused";
  const auto& refusal = *other->message.base;
  EXPECT_FALSE(refusal.compatible);
  EXPECT_EQ(refusal.error_message,
            std::optional<std::string>("protocol generation Tavrel-Wire-V2  not compatible with server tavrel-wire-v1"));
  // An incompatible peer still receives the same capabilities and editions, so it has the full
  // offer when it decides whether to go on.
  EXPECT_EQ(refusal.capabilities, offer.capabilities);
  EXPECT_EQ(refusal.supported_workflow_editions, offer.supported_workflow_editions);
}

TEST_F(ModelServiceCalls, DisabledRemoteShutdownLeavesTheLifecycleAlone) {
  // Default options leave remote shutdown off, which is the case under test.
  auto service = handler("");
  auto reply = shutdown(*service, bye("please"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message.base,
            (wire::core_pb::ShutdownResponse{false, "remote shutdown is disabled for this model endpoint"}));
  // The flag and the signal are checked separately, since a waiter on the signal must not wake
  // either.
  EXPECT_FALSE(lifecycle_.shutdown_requested());
  EXPECT_FALSE(lifecycle_.signal().is_triggered());
}

TEST_F(ModelServiceCalls, AcceptedShutdownStoresTheReasonAndFiresTheSignal) {
  struct Row {
    std::string reason;
    std::string stored;
    std::string answer;
  };
  // The empty reason is stored as the default but answered without it. The two blanks are kept as
  // sent, so their answer ends in three spaces: one from the format and two from the reason.
  for (const Row& row : {Row{"", "remote shutdown", "shutdown accepted"},
                         Row{"r", "r", "shutdown accepted: r"},
                         Row{"  ", "  ", "shutdown accepted:   "}}) {
    lifecycle_ = wire::lifecycle_new();
    wire::ServeOptions options;
    options.allow_remote_shutdown = true;
    auto service = handler("", options);
    auto reply = shutdown(*service, bye(row.reason));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message.base, (wire::core_pb::ShutdownResponse{true, row.answer})) << row.reason;
    EXPECT_EQ(lifecycle_.shutdown_reason(), std::optional<std::string>(row.stored));
    // The reply is already in hand here and nothing waits in between, so the signal must have
    // fired by the time the call returned.
    EXPECT_TRUE(lifecycle_.signal().is_triggered()) << "fired before the reply";
  }
}

TEST_F(ModelServiceCalls, RacingShutdownsAreBothAcceptedAndOneReasonIsKept) {
  wire::ServeOptions options;
  options.allow_remote_shutdown = true;
  auto service = handler("", options);
  auto call = [&](std::string reason) {
    // The reason is captured by copy because the parameter of this lambda is gone once it returns,
    // while the thread may still be running. The async policy forces a real thread; a deferred
    // task would run only inside get(), one after the other, and there would be no race.
    return std::async(std::launch::async, [&, reason] { return shutdown(*service, bye(reason)); });
  };
  auto first = call("first");
  auto second = call("second");
  // Both results are collected before anything is asserted, so neither thread still uses the
  // service when an assertion leaves the test.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Each caller reads back its own reason, including the one whose reason was not kept.
  EXPECT_EQ(a->message.base, (wire::core_pb::ShutdownResponse{true, "shutdown accepted: first"}));
  EXPECT_EQ(b->message.base, (wire::core_pb::ShutdownResponse{true, "shutdown accepted: second"}));
  auto reason = lifecycle_.shutdown_reason();
  ASSERT_TRUE(reason.has_value());
  // Either order is legal, so the test asks only that the stored reason is one of the two, whole.
  EXPECT_TRUE(*reason == "first" || *reason == "second") << *reason;
}

}  // namespace model_service_handler_test
}  // namespace tavrel::model
