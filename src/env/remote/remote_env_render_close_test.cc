// RemoteEnv::render and RemoteEnv::close against a scripted server.
#include <gtest/gtest.h>

#include "env/remote/remote_env.h"
#include "env/remote/testing/remote_env_test_support.h"

namespace tavrel::env {
namespace remote_env_render_close_test {

using testing::JoinRequest;
using testing::JoinResponse;
using testing::ScriptedRemoteFixture;

// Renders and closes through a handle whose server answers from a script, then checks the result,
// the requests that arrived and the client's state. SetUp installs well-formed replies for four
// lanes, and a test that needs another answer calls answer_with again before the request. The join
// stream opens with the first request that is sent, so tests that need a close to reach the server
// take a step first. Counts of join calls and request ids show which calls stayed local.
class RemoteEnvRenderCloseTest : public ScriptedRemoteFixture {
 protected:
  void SetUp() override {
    ScriptedRemoteFixture::SetUp();
    answer_with(4);
  }

  std::expected<std::optional<base::SharedBytes>, wire::ServiceError> render(
      RemoteEnv& remote, std::optional<std::uint64_t> index = 0, std::int64_t timeout_ms = 0) {
    return run(remote.render(index, timeout_ms));
  }
  std::expected<std::vector<EpisodeRecord>, wire::ServiceError> close(RemoteEnv& remote) {
    return run(remote.close());
  }
  // Sends one action per lane and reports success alone. No reset is needed beforehand, since the
  // scripted server answers a step at any point.
  bool step(RemoteEnv& remote) {
    std::vector<spaces::ValueTree> actions(4, spaces::ValueTree::discrete(0));
    return run(remote.step(std::move(actions), 0)).has_value();
  }
};

TEST_F(RemoteEnvRenderCloseTest, FirstRenderOpensTheStreamAndTakesTheFirstId) {
  RemoteEnv remote = connected();
  auto frame = render(remote, 2, 15);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  // The standard scripted reply carries no frame, which is a success with an empty optional and
  // not an error.
  EXPECT_FALSE(frame->has_value());
  const auto requests = service_->requests_seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_id, "grpc-req-1");
  const auto& sent = std::get<wire::env_pb::RenderRequest>(requests[0].kind);
  EXPECT_EQ(sent.env_indices, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(sent.timeout_ms, 15u);
  EXPECT_EQ(remote.episode_ids(), std::vector<std::string>(4));
}

TEST_F(RemoteEnvRenderCloseTest, IndexAbove32BitsIsRefusedWithoutTraffic) {
  RemoteEnv remote = connected();
  // 4294967296 is 2^32, one more than a 32-bit lane offset can hold. Plain narrowing would turn it
  // into 0 and render the wrong lane.
  auto frame = render(remote, 4294967296ull);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(),
            "environment error: [INVALID_ACTION] render: env_index 4294967296 does not fit a 32-bit lane offset "
            "(at most 4294967295)");
  EXPECT_EQ(service_->join_calls.load(), 0);
  // The counter is still 0, so a refused index uses up no request id.
  EXPECT_EQ(remote.client().request_counter(), 0u);
}

TEST_F(RemoteEnvRenderCloseTest, FrameFormatsDecideWhatComesBack) {
  struct Case {
    std::optional<std::string> frame;
    std::int32_t format;
    std::optional<std::string> expected;
  };
  // Format 1 is the one that hands the bytes back here; 2 and 7 drop the frame without an error.
  // An empty frame in format 1 stays a frame of zero bytes, distinct from no frame at all.
  const Case cases[] = {
      {"png-bytes", 1, "png-bytes"},
      {"png-bytes", 2, std::nullopt},
      {"png-bytes", 7, std::nullopt},
      {"", 1, ""},
      {std::nullopt, 1, std::nullopt},
  };
  RemoteEnv remote = connected();
  for (const auto& c : cases) {
    answer_with(4, [&c](const JoinRequest&, JoinResponse& reply) {
      wire::env_pb::RenderResponse render;
      if (c.frame) render.frame = base::SharedBytes::copy_of(std::string_view(*c.frame));
      render.format = c.format;
      reply.kind = render;
    });
    auto frame = render(remote);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_EQ(frame->has_value(), c.expected.has_value()) << c.format;
    if (c.expected) {
      EXPECT_EQ((*frame)->chars(), *c.expected);
    }
  }
}

TEST_F(RemoteEnvRenderCloseTest, CloseAfterAStepReturnsTheFinalEpisodesInOrder) {
  RemoteEnv remote = connected();
  // Opens the stream. Without it, close would send nothing and return an empty list, and the
  // scripted final episodes would go unread.
  ASSERT_TRUE(step(remote));
  answer_with(4, [](const JoinRequest& request, JoinResponse& reply) {
    // Requests other than the close keep the well-formed reply that was already filled in.
    if (!std::holds_alternative<wire::env_pb::CloseEnvsRequest>(request.kind)) return;
    wire::env_pb::CloseEnvsResponse close;
    // Lane 2 is listed before lane 0 so that sorting by lane would show up. The first record has
    // to be ep-2 with 10 + 2 = 12 steps.
    for (std::uint32_t lane : {2u, 0u}) {
      wire::env_pb::EpisodeMetadata episode;
      episode.episode_id = "ep-" + std::to_string(lane);
      episode.env_index = lane;
      episode.step_count = 10 + lane;
      episode.truncated = true;
      close.final_episodes.push_back(episode);
    }
    reply.kind = close;
  });
  const auto ids = remote.episode_ids();
  auto episodes = close(remote);
  ASSERT_TRUE(episodes.has_value()) << episodes.error().message();
  ASSERT_EQ(episodes->size(), 2u);
  EXPECT_EQ((*episodes)[0].episode_id, "ep-2");
  EXPECT_EQ((*episodes)[0].step_count, 12u);
  EXPECT_EQ((*episodes)[1].episode_id, "ep-0");
  EXPECT_EQ((*episodes)[1].env_index, 0);
  EXPECT_EQ(std::get<wire::env_pb::CloseEnvsRequest>(service_->requests_seen().back().kind).reason, "client close");
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
  EXPECT_EQ(remote.episode_ids(), ids);

  // Taken after the first close. The second close, the render and the step that follow must fail
  // locally and leave this count unchanged.
  const auto sent = service_->requests_seen().size();
  auto again = close(remote);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "connection error: not connected");
  EXPECT_EQ(render(remote).error(), wire::ServiceError::connection("not connected"));
  EXPECT_FALSE(step(remote));
  EXPECT_EQ(service_->requests_seen().size(), sent);
}

TEST_F(RemoteEnvRenderCloseTest, CloseWithoutAStreamSendsNothing) {
  RemoteEnv remote = connected();
  auto episodes = close(remote);
  ASSERT_TRUE(episodes.has_value()) << episodes.error().message();
  // Closing a handle that sent no requests succeeds with no episodes and still moves the client to
  // Closed.
  EXPECT_TRUE(episodes->empty());
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
  EXPECT_EQ(remote.client().request_counter(), 0u);
  EXPECT_EQ(service_->join_calls.load(), 0);
}

TEST_F(RemoteEnvRenderCloseTest, CloseAnsweredWithAnErrorStillCloses) {
  RemoteEnv remote = connected();
  ASSERT_TRUE(step(remote));
  answer_with(4, [](const JoinRequest&, JoinResponse& reply) {
    wire::env_pb::EnvError error;
    // The number 13 reaches the caller as the [CLOSED] tag in the message.
    error.code = 13;
    error.message = "already closing";
    reply.kind = error;
  });
  auto episodes = close(remote);
  ASSERT_FALSE(episodes.has_value());
  EXPECT_EQ(episodes.error().message(), "environment error: [CLOSED] already closing");
  // The client closes even when the server answers with an error, so a retry cannot reach the
  // server: the second close gets "not connected" and not the server's message.
  EXPECT_EQ(remote.client().state(), ConnectionState::Closed);
  EXPECT_EQ(close(remote).error(), wire::ServiceError::connection("not connected"));
}

TEST_F(RemoteEnvRenderCloseTest, CloseAnsweredWithoutAKindNamesIt) {
  RemoteEnv remote = connected();
  ASSERT_TRUE(step(remote));
  // An unset kind is reported as None in the message, after the name of the reply that was
  // expected.
  answer_with(4, [](const JoinRequest&, JoinResponse& reply) { reply.kind = std::monostate{}; });
  auto episodes = close(remote);
  ASSERT_FALSE(episodes.has_value());
  EXPECT_EQ(episodes.error().message(), "internal error: unexpected message: expected CloseEnvsResponse, got None");
}

}  // namespace remote_env_render_close_test
}  // namespace tavrel::env
