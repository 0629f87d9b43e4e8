// The render and close adapters.
#include "env/server/internal/render_close_adapter.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "env/server/testing/env_service_adapters_test_support.h"

namespace tavrel::env {
namespace render_close_adapter_test {

using namespace adapters_testing;
using spaces::SpaceError;
using testing::run_to_end;
using wire::ErrorCode;
using wire::env_pb::RenderRequest;

// Runs render_service and close_service against a scripted fake backend and compares the replies,
// the errors, the recorded calls and the response timing. A test sets up the fake first, drives
// the coroutine to completion with run_to_end and only then inspects the results. Some tests plant
// a stale timing beforehand, which shows that render clears it on failure while close leaves it
// untouched.
TEST(RenderAdapter, FrameAndFormat) {
  struct Row {
    const char* reason;
    RenderFrame frame;
    std::optional<std::string> want_frame;
    std::int32_t want_format;
  };
  const Row rows[] = {
      {"no frame: frame absent, format 0", std::nullopt, std::nullopt, 0},
      {"an empty frame is still a frame", base::SharedBytes::from_string(std::string()), std::string(), 1},
      {"the bytes are passed as they are", base::SharedBytes::from_string(std::string("\x89PNG\0x", 6)),
       std::string("\x89PNG\0x", 6), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Served served(1);
    served.fake->script_render(row.frame);
    auto reply = run_to_end(render_service(*served, RenderRequest{}));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->format, row.want_format);
    // Presence is asserted before the content, since the next step dereferences the frame. It also
    // separates an empty frame from no frame at all.
    ASSERT_EQ(reply->frame.has_value(), row.want_frame.has_value());
    if (row.want_frame) {
      // The last row holds six bytes with a zero in fifth place; a frame cut at that zero would
      // have only four and fail here.
      EXPECT_EQ(reply->frame->chars(), *row.want_frame);
    }
  }
}

TEST(RenderAdapter, TheLaneAndTimeoutReachTheBackend) {
  struct Row {
    const char* reason;
    std::vector<std::uint32_t> env_indices;
    std::uint64_t timeout_ms;
    std::optional<std::uint32_t> want_lane;
    // Signed, while the wire field is unsigned. The last row sends 2^64 - 1 and expects 2^63 - 1,
    // where a plain cast would have produced -1.
    std::int64_t want_timeout_ms;
  };
  const Row rows[] = {
      {"no lane named", {}, 0, std::nullopt, 0},
      {"a lane beyond the backend's range is the backend's business", {2}, 30, 2u, 30},
      {"an unsigned timeout beyond the signed range is clamped", {0}, 18446744073709551615ull, 0u,
       9223372036854775807ll},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // One lane is served, so the row naming lane 2 is out of range and must still reach the
    // backend unchanged.
    Served served(1);
    RenderRequest request;
    request.env_indices = row.env_indices;
    request.timeout_ms = row.timeout_ms;
    ASSERT_TRUE(run_to_end(render_service(*served, request)).has_value());
    const auto calls = served.fake->render_calls();
    // Asserted because calls[0] is read next; it also shows that one request makes one backend
    // call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].env_index, row.want_lane);
    EXPECT_EQ(calls[0].timeout_ms, row.want_timeout_ms);
  }
}

TEST(RenderAdapter, FailuresCarryNoTiming) {
  struct Row {
    const char* reason;
    std::vector<std::uint32_t> env_indices;
    // Left unset for the row in which the backend must not be reached, so nothing is scripted for
    // it.
    std::optional<BackendResult<RenderFrame>> backend;
    wire::EnvError want;
    int backend_calls;
  };
  const Row rows[] = {
      {"two lanes are refused before the backend", {0, 1}, std::nullopt,
       env_error(ErrorCode::Unsupported, "render requests support at most one env_index", true), 0},
      {"runtime error", {}, std::unexpected(SpaceError::runtime("no display")),
       env_error(ErrorCode::Internal, "no display", false), 1},
      {"invalid value", {}, std::unexpected(SpaceError::invalid_value("bad camera")),
       env_error(ErrorCode::InvalidAction, "bad camera", true), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // With two lanes both 0 and 1 exist, so the first row is refused for the number of entries and
    // not for their range.
    Served served(2);
    if (row.backend) served.fake->script_render(*row.backend);
    // Without a planted value, the empty timing expected below would prove nothing about clearing.
    served->response_timing = stale_timing();
    RenderRequest request;
    request.env_indices = row.env_indices;
    auto reply = run_to_end(render_service(*served, request));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), row.want);
    EXPECT_EQ(served->response_timing, wire::JoinTiming{});
    // 0 for the refusal made before the backend, 1 for failures that the backend itself returned.
    EXPECT_EQ(served.fake->total_calls(), row.backend_calls);
  }
}

TEST(RenderAdapterTiming, ASuccessfulRenderFoldsWithoutADecodePhase) {
  using std::chrono::milliseconds;
  base::ManualClock clock;
  // The manual clock makes the backend call last 6 ms, so the expected phases are exact and do not
  // depend on the machine.
  Served served(1, clock, milliseconds(6));
  served.fake->script_render(base::SharedBytes::from_string(std::string("f")), {},
                             backend_phases(milliseconds(1), milliseconds(2), 5));
  auto reply = run_to_end(render_service(*served, RenderRequest{}, clock));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  wire::JoinTiming want;
  // The 6 ms call is split by the phases the backend reports: 1 ms goes to decode and 2 ms to
  // encode, which leaves 6 - 1 - 2 = 3 ms of user time. The adapter adds no time of its own on
  // this clock.
  want.decode_ns = 1'000'000;
  want.user_ns = 3'000'000;
  want.encode_ns = 2'000'000;
  want.lane_skew_ns = 5;
  EXPECT_EQ(served->response_timing, want);
}

EpisodeRecord record(std::string id, std::int32_t lane, std::uint64_t steps) {
  EpisodeRecord episode;
  episode.episode_id = std::move(id);
  episode.env_index = lane;
  episode.step_count = steps;
  // Halves are exact in binary, so 9 steps give precisely 4.5 and records can be compared for
  // equality.
  episode.cumulative_reward = 0.5 * static_cast<double>(steps);
  episode.start_timestamp_ns = 1'000;
  episode.end_timestamp_ns = 5'000'000;
  return episode;
}

TEST(CloseAdapter, ConvertsTheFinalEpisodesInOrder) {
  Served served(3);
  // Neither ids, lanes nor step counts are in ascending order, so a close that sorted its episodes
  // would fail.
  const std::vector<EpisodeRecord> finals{record("ep-3", 2, 9), record("ep-1", 0, 4), record("ep-2", -1, 1)};
  served.fake->script_close(finals);
  served->response_timing = stale_timing();
  auto reply = run_to_end(close_service(*served));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(reply->size(), 3u);
  // The expected value comes from the same converter the adapter uses, so this checks order and
  // completeness; the literal checks after it pin actual field values.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*reply)[i], episode_record_to_wire(finals[i]));
  EXPECT_EQ((*reply)[0].episode_id, "ep-3");
  EXPECT_EQ((*reply)[2].env_index, 0u) << "a negative lane travels as 0";
  EXPECT_EQ(served->response_timing, stale_timing()) << "close leaves the response timing alone";
}

TEST(CloseAdapter, NoEpisodesAndFailures) {
  Served served(1);
  // Nothing is scripted yet: a close without final episodes is a success with an empty list, not
  // an error.
  auto none = run_to_end(close_service(*served));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The two scripted failures are consumed in order, one for each close call below.
  served.fake->script_close(std::unexpected(SpaceError::runtime("already closed")));
  served.fake->script_close(std::unexpected(SpaceError::invalid_space("odd")));
  auto runtime = run_to_end(close_service(*served));
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error(), env_error(ErrorCode::Internal, "already closed", false));
  auto invalid = run_to_end(close_service(*served));
  ASSERT_FALSE(invalid.has_value());
  // An invalid space is reported as recoverable InvalidAction, whereas the runtime error above
  // became a non-recoverable Internal.
  EXPECT_EQ(invalid.error(), env_error(ErrorCode::InvalidAction, "odd", true));
}

}  // namespace render_close_adapter_test
}  // namespace tavrel::env
