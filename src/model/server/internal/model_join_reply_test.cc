// The reply envelope's presence rules and the error payloads.
#include "model/server/internal/model_join_reply.h"

#include <limits>

#include <gtest/gtest.h>

namespace tavrel::model {
namespace model_join_reply_test {

namespace pb = wire::model_pb;

TEST(ModelJoinReply, ZeroDurationsStayAbsentAndTheTotalIsAlwaysThere) {
  // A start in the future gives a total of 0, still present.
  const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // The start lies an hour ahead, so this also checks that the elapsed time stops at 0 instead of
  // wrapping to a huge unsigned number.
  auto reply = build_join_response("req-1", pb::CloseParticipantResponse{}, future, DispatchTimings{});
  EXPECT_EQ(reply.request_id, "req-1");
  EXPECT_TRUE(std::holds_alternative<pb::CloseParticipantResponse>(reply.kind));
  EXPECT_EQ(reply.endpoint_total_ns, std::optional<std::uint64_t>(0));
  // Comparing whole messages makes the test fail on any field that is set unexpectedly, without
  // naming each one that must be absent.
  pb::JoinResponse only_total;
  only_total.kind = pb::CloseParticipantResponse{};
  only_total.request_id = "req-1";
  only_total.endpoint_total_ns = 0;
  EXPECT_EQ(reply, only_total) << "no in_flight at 0, no held fields unless read";
}

TEST(ModelJoinReply, NonZeroFieldsAndReadHeldTotalsArePresent) {
  // Each field gets a different value, so two fields swapped in build_join_response would be
  // noticed.
  DispatchTimings timings;
  timings.decode_ns = 1;
  timings.user_ns = 2;
  timings.encode_ns = 3;
  timings.queue_ns = 4;
  timings.adapter_ns = 5;
  timings.in_flight = 6;
  // Zeros are chosen on purpose: a zero duration is dropped from the reply, but a held total of
  // zero must survive.
  record_held_totals(timings, std::pair<std::uint64_t, std::uint64_t>{0, 0});
  auto reply = build_join_response("", pb::ResetAdapterResponse{}, std::chrono::steady_clock::now(), timings);
  EXPECT_EQ(reply.request_id, "") << "an empty id is echoed empty";
  EXPECT_EQ(reply.decode_ns, std::optional<std::uint64_t>(1));
  EXPECT_EQ(reply.user_ns, std::optional<std::uint64_t>(2));
  EXPECT_EQ(reply.encode_ns, std::optional<std::uint64_t>(3));
  EXPECT_EQ(reply.queue_ns, std::optional<std::uint64_t>(4));
  EXPECT_EQ(reply.adapter_ns, std::optional<std::uint64_t>(5));
  EXPECT_EQ(reply.in_flight, std::optional<std::uint32_t>(6));
  EXPECT_EQ(reply.held_episodes, std::optional<std::uint32_t>(0)) << "read totals travel, zeros included";
  EXPECT_EQ(reply.held_state_bytes, std::optional<std::uint64_t>(0));
}

TEST(ModelJoinReply, HeldEpisodesSaturateAtTheFieldWidth) {
  struct Row {
    std::uint64_t episodes;
    std::uint32_t reported;
  };
  // Held in 64 bits so that max32 + 1 below is 4294967296 and does not wrap to 0.
  const std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
  // The rows cover a small count, the largest that fits, the first that does not, and the largest
  // possible input.
  for (const Row& row : {Row{7, 7}, Row{max32, 4294967295u}, Row{max32 + 1, 4294967295u},
                         Row{std::numeric_limits<std::uint64_t>::max(), 4294967295u}}) {
    DispatchTimings timings;
    // The byte total, 2^40, does not fit in 32 bits, so narrowing it along with the episode count
    // would show up as 0.
    record_held_totals(timings, std::pair<std::uint64_t, std::uint64_t>{row.episodes, 1ull << 40});
    EXPECT_EQ(timings.held_episodes, std::optional<std::uint32_t>(row.reported)) << row.episodes;
    EXPECT_EQ(timings.held_state_bytes, std::optional<std::uint64_t>(1ull << 40)) << "bytes are not cut";
  }
  // Without totals both fields stay absent, which a reader can tell from the zeros of the test
  // above.
  DispatchTimings unread;
  record_held_totals(unread, std::nullopt);
  EXPECT_FALSE(unread.held_episodes.has_value());
  EXPECT_FALSE(unread.held_state_bytes.has_value());
}

TEST(ModelJoinReply, ServiceErrorsBecomeInternalWithTheirDisplayText) {
  struct Row {
    wire::ServiceError error;
    std::string message;
    bool recoverable;
  };
  // The first two rows differ only in the flag, which shows that it is carried over and not
  // derived from the text. The other two are not model errors and must come out as not
  // recoverable.
  const std::vector<Row> rows = {
      {wire::ServiceError::model({"lane 0 failed", true}), "model error: lane 0 failed", true},
      {wire::ServiceError::model({"lane 0 failed", false}), "model error: lane 0 failed", false},
      {wire::ServiceError::internal("predict task panicked: boom"), "internal error: predict task panicked: boom", false},
      {wire::ServiceError::timeout(std::chrono::milliseconds(250)), "timeout after 250ms", false},
  };
  for (const Row& row : rows) {
    auto error = model_error_from(row.error);
    // The code is the same for all rows, the timeout included; only the message tells the kinds of
    // failure apart.
    EXPECT_EQ(error.code, 10) << row.message;
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.is_recoverable, row.recoverable) << row.message;
    EXPECT_EQ(error.debug_info, "");
  }
  // The initializer follows the field order code, message, is_recoverable, debug_info.
  EXPECT_EQ(request_error("bad"), (pb::ModelError{2, "bad", false, ""}));
}

TEST(ModelJoinReply, RouteEditionCheckQuotesWhatWasSent) {
  EXPECT_TRUE(check_route_edition("2026.06-0.1.0-rc.8").has_value());
  EXPECT_TRUE(check_route_edition(" 2026.06-0.1.0-rc.8\t").has_value()) << "compared trimmed";
  // This edition holds a real line break and real quotes, to exercise the escaping.
  auto refused = check_route_edition("2026.07\n\"x\"");
  // An assertion, not an expectation, because reading error() from a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(refused.has_value());
  // In the expected text the line break appears as a backslash and an n, and each inner quote has
  // a backslash before it.
  EXPECT_EQ(refused.error(),
            "runtime pinned this route to workflow edition \"2026.07\\n\\\"x\\\"\", which this model build does not "
            "implement (implements [\"2026.06-0.1.0-rc.8\"])");
}

}  // namespace model_join_reply_test
}  // namespace tavrel::model
