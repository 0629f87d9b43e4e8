// The typed requests of ModelClient over a scripted model service: the
// state and context checks that send nothing, the reply kinds, error
// replies and the timing record; and the client's own predict checks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/client/model_client.h"
#include "model/client/model_request_checks.h"
#include "model/client/testing/scripted_model_service.h"

namespace tavrel::model {
namespace model_requests_test {

namespace pb = wire::model_pb;
using testing::ScriptedModelService;
using JoinAction = ScriptedModelService::JoinAction;
using Item = ScriptedModelService::JoinStreamItem;

// Runs the client against a scripted service and compares its results, its last timing and the
// requests the service saw. The small builders make valid requests that a test then spoils in one
// respect, and the fixture installs a script that echoes each request's id with a prepared reply.
// The last test needs no service, since it calls the predict validator directly. Error texts are
// compared in full in most places because callers see them.
pb::AdapterContext context_of(std::string request_id, std::string env_id = "env") {
  return pb::AdapterContext{"session", std::move(env_id), std::move(request_id)};
}

// The context is always valid and carries the id "env:predict:1"; the seeds stay absent. An empty
// list gives a request that fails only for want of an episode.
pb::PredictRequest predict_for(std::vector<std::string> episodes) {
  pb::PredictRequest request;
  request.context = context_of("env:predict:1");
  for (auto& id : episodes) request.episode_info.push_back(pb::EpisodeInfo{std::move(id), std::nullopt});
  return request;
}

class ModelRequestsTest : public testing::ScriptedModelServerFixture {
 protected:
  // Every later request is answered with `reply`, under the request's id.
  void answer_with(pb::JoinResponse reply) {
    // The reply is captured by value because the script runs after this method has returned. Each
    // call copies it again, so one script can answer several requests, each under its own id.
    service_->set_script([reply](const pb::JoinRequest& request, std::size_t) {
      auto out = reply;
      out.request_id = request.request_id;
      return JoinAction{{Item(std::move(out))}, false, {}};
    });
  }
};

// Uses two clients: one that is connected but not yet handshaked, to show the state check, and one
// that is handshaked, to show the context and episode checks.
TEST_F(ModelRequestsTest, RequestsBeforeTheHandshakeOrWithoutAContextSendNothing) {
  {
    auto client = connected();
    pb::ResolveAdapterRequest resolve;
    resolve.context = context_of("env:resolve_adapter");
    auto a = run(client.resolve_adapter(resolve));
    // All three requests are valid in themselves, so the connection state alone can be what
    // refuses them.
    auto b = run(client.predict(predict_for({"ep"})));
    pb::ReleaseAdapterRequest release;
    release.context = context_of("env:release_adapter");
    auto c = run(client.release_adapter(release));
    for (const auto& failed : {a.error(), b.error(), c.error()}) {
      EXPECT_EQ(failed.message(), "client error: handshake not completed");
    }
    // A second handshake on a handshaked client is refused.
    ASSERT_TRUE(run(client.handshake()).has_value());
    auto again = run(client.handshake());
    ASSERT_FALSE(again.has_value());
    // The refusal reads "not connected" although the client is handshaked, so this text does not
    // show that the connection is gone.
    EXPECT_EQ(again.error().message(), "client error: not connected");
  }
  auto client = handshaked();
  auto no_resolve_context = run(client.resolve_adapter(pb::ResolveAdapterRequest{}));
  EXPECT_EQ(no_resolve_context.error().message(),
            "protocol error: decode error: resolve_adapter missing adapter context");
  auto no_release_context = run(client.release_adapter(pb::ReleaseAdapterRequest{}));
  EXPECT_EQ(no_release_context.error().message(),
            "protocol error: decode error: release_adapter missing adapter context");
  pb::ReleaseAdapterRequest no_env;
  // The request id is filled in here, which leaves the blank env_id as the only fault.
  no_env.context = context_of("r", "");
  EXPECT_EQ(run(client.release_adapter(no_env)).error().message(), "protocol error: decode error: model env_id is empty");
  EXPECT_EQ(run(client.predict(predict_for({}))).error().message(),
            "protocol error: decode error: model predict must include at least one episode_id");
  // Covers both clients: neither the refused requests nor the handshakes count as requests seen.
  EXPECT_TRUE(service_->requests_seen().empty());
}

// Answers a predict with a resolve reply, then a resolve with a predict reply, so the mismatch is
// shown in both directions.
TEST_F(ModelRequestsTest, AReplyOfAnotherKindIsRefusedAfterItsTimingIsKept) {
  pb::JoinResponse reply;
  reply.kind = pb::ResolveAdapterResponse{};
  reply.user_ns = 5;
  reply.held_episodes = 2;
  answer_with(reply);
  auto client = handshaked();
  auto refused = run(client.predict(predict_for({"ep"})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "protocol error: unexpected message: expected PredictResponse, got "
            "Some(ResolveAdapter(ResolveAdapterResponse))");
  wire::EndpointTiming expected;
  expected.user_ns = 5;
  expected.held_episodes = 2;  // endpoint_total_ns absent stays absent, decode_ns absent is 0
  // The call failed, yet the timing of the refused reply is there: it is recorded before the kind
  // is looked at.
  EXPECT_EQ(client.last_timing(), expected);

  // A huge reply of the wrong kind is quoted only in part.
  pb::JoinResponse huge;
  pb::PredictResponse actions;
  actions.actions.emplace_back();
  // One leaf of 1 << 20 bytes, which is 1048576, far beyond the 2000 characters the error text
  // must stay under.
  actions.actions.back().leaves.emplace_back(base::SharedBytes::from_vector(std::vector<std::byte>(1 << 20, std::byte{0x78})));
  huge.kind = std::move(actions);
  // Replaces the script while the client is already handshaked; its next request gets the new
  // reply.
  answer_with(huge);
  pb::ResolveAdapterRequest resolve;
  resolve.context = context_of("env:resolve_adapter");
  auto cut = run(client.resolve_adapter(resolve));
  ASSERT_FALSE(cut.has_value());
  const std::string text = cut.error().message();
  EXPECT_LT(text.size(), 2000u);
  EXPECT_TRUE(text.starts_with("protocol error: unexpected message: expected ResolveAdapterResponse, got "
                               "Some(Predict(PredictResponse"))
      << text;
  // The closing brackets survive the cut, so the shortening happens inside the quoted value and
  // not at the end of the whole text.
  EXPECT_TRUE(text.ends_with("))")) << text;
}

TEST_F(ModelRequestsTest, AnErrorReplyIsTheModelCaseWithItsCodeMapped) {
  struct Case {
    std::int32_t wire_code;
    wire::ModelErrorCode code;
  };
  // Codes 4 and 13 map to named cases. Code 7 maps to none and becomes Unspecified, while the
  // message and the flag beside it still come through unchanged.
  const Case cases[] = {
      {4, wire::ModelErrorCode::Busy},
      {13, wire::ModelErrorCode::Closed},
      {7, wire::ModelErrorCode::Unspecified},  // not a model code
  };
  // One client serves every case, which also shows that an error reply leaves it able to send the
  // next request.
  auto client = handshaked();
  for (const auto& c : cases) {
    pb::JoinResponse reply;
    reply.kind = pb::ModelError{c.wire_code, "route busy", true, ""};
    reply.endpoint_total_ns = 9;
    answer_with(reply);
    pb::ReleaseAdapterRequest release;
    release.context = context_of("env:release_adapter");
    auto failed = run(client.release_adapter(release));
    ASSERT_FALSE(failed.has_value());
    // Compares the whole error, so a change to the message or the flag fails the test as well as a
    // wrong code.
    EXPECT_EQ(failed.error(), wire::WireError::model(wire::ModelError{c.code, "route busy", true, std::nullopt}))
        << c.wire_code;
    EXPECT_EQ(client.last_timing().endpoint_total_ns, 9u);
  }
}

// Follows one successful predict both ways: the request as the service received it, and the body
// and timing as the caller gets them.
TEST_F(ModelRequestsTest, TheCallersRequestIdTravelsAndTheReplyBodyComesBack) {
  pb::JoinResponse reply;
  pb::PredictResponse body;
  body.actions.emplace_back();
  body.actions.back().leaves.emplace_back(base::SharedBytes::from_vector(std::vector<std::byte>(4, std::byte{1})));
  reply.kind = body;
  reply.endpoint_total_ns = 3;
  reply.in_flight = 2;
  answer_with(reply);
  auto client = handshaked();
  auto answered = run(client.predict(predict_for({"ep"})));
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->actions, body.actions);
  auto seen = service_->requests_seen();
  // Exactly one entry, so the handshake is not counted and the predict was sent once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_id, "env:predict:1");
  ASSERT_TRUE(std::holds_alternative<pb::PredictRequest>(seen[0].kind));
  wire::EndpointTiming expected;
  expected.endpoint_total_ns = 3;
  expected.in_flight = 2;
  // Fields the reply left unset must keep their defaults in the timing, since the whole record is
  // compared.
  EXPECT_EQ(client.last_timing(), expected);
}

// Several rows hold more than one fault, and the expected text shows which check comes first.
TEST(ModelPredictChecks, TheFirstFailingCheckDecides) {
  struct Case {
    std::optional<pb::AdapterContext> context;
    std::vector<std::string> episodes;
    std::string message;  // empty: passes
  };
  // The second row has a blank env_id and no episodes, and the env_id is reported. The row "a",
  // "", "a" has a blank at index 1 and a repeat at index 2, and index 1 is reported.
  const Case cases[] = {
      {std::nullopt, {"a"}, "predict missing adapter context"},
      {context_of("r", ""), {}, "model env_id is empty"},
      {context_of(""), {"a"}, "model request_id is empty"},
      {context_of("r"), {}, "model predict must include at least one episode_id"},
      {context_of("r"), {"a", "", "a"}, "model predict episode_info[1].episode_id is empty"},
      {context_of("r"), {"a", "b", "a"}, "model predict has duplicate episode_id a"},
      {context_of("r"), {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    pb::PredictRequest request = predict_for(c.episodes);
    // Overwrites the valid context set by the builder, so a row can also test an absent one.
    request.context = c.context;
    auto checked = validate_predict_request_client(request);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.message;
      EXPECT_EQ(checked.error(), wire::WireError::protocol(wire::ProtocolError::decode(c.message)));
    }
  }
}

}  // namespace model_requests_test
}  // namespace tavrel::model
