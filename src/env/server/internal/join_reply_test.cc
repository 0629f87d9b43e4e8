/*
 * Checks how the outcome of a request becomes a Join reply: which timing fields are present, what
 * the duration gives at its extremes, what the debug event reports, and which wire number an error
 * code gets. The fixture tests run on a manual clock, so the expected duration is an exact number.
 * The fixture's log capture exists before a reply is assembled, because the event is emitted
 * during that call. The error conversion tests need neither and call the function directly.
 */
#include "env/server/internal/join_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "env/server/internal/run_with_deadline.h"

namespace tavrel::env {
namespace join_reply_test {

namespace env_pb = wire::env_pb;
using namespace std::chrono_literals;

// The defaults give a record that is not recoverable and has no debug text, so a test names only
// what it checks.
wire::EnvError record(wire::ErrorCode code, std::string message, bool recoverable = false,
                      std::optional<std::string> debug_info = std::nullopt) {
  return wire::EnvError{.code = code,
                        .message = std::move(message),
                        .is_recoverable = recoverable,
                        .debug_info = std::move(debug_info)};
}

// The four leading arguments share one integer type, so a swapped pair still compiles; queue comes
// before lane skew here.
wire::JoinTiming timing(std::uint64_t decode, std::uint64_t user, std::uint64_t encode, std::uint64_t queue,
                        std::optional<std::uint64_t> lane_skew) {
  return wire::JoinTiming{
      .decode_ns = decode, .user_ns = user, .encode_ns = encode, .queue_ns = queue, .lane_skew_ns = lane_skew};
}

class JoinReplyTest : public ::testing::Test {
 protected:
  // The handler's duration on the manual clock: 1234 ns.
  env_pb::JoinResponse assemble(const wire::JoinTiming& timing, env_pb::JoinResponse::Kind kind,
                                std::string request_id = "grpc-req-1") {
    // Read before the clock moves, so repeated calls within one test each measure 1234 ns although
    // the clock is never set back.
    const auto start = clock_.monotonic_now();
    clock_.advance_monotonic(1234ns);
    return assemble_join_reply(start, timing, std::move(request_id), std::move(kind), clock_);
  }

  base::ManualClock clock_;
  // Made with the default levels, under which the prepared event is expected at Debug; the
  // Filtered mode is used by the test outside this fixture.
  base::log::LogCapture capture_;
};

TEST_F(JoinReplyTest, RepliesWithoutABackendOperationCarryOnlyTheirOwnDuration) {
  const env_pb::JoinResponse::Kind kinds[] = {env_pb::CloseEnvsResponse{}, env_pb::ConfigureEnvResponse{},
                                              std::monostate{}, env_error_to_wire(wire::EnvError{})};
  for (const auto& kind : kinds) {
    env_pb::JoinResponse reply = assemble(wire::JoinTiming{}, kind);
    EXPECT_EQ(reply.endpoint_total_ns, 1234u);
    // Tests presence and not value: a field that was set to 0 would fail here too.
    EXPECT_FALSE(reply.decode_ns || reply.user_ns || reply.encode_ns || reply.lane_skew_ns || reply.queue_ns)
        << "kind index " << kind.index();
    EXPECT_EQ(reply.request_id, "grpc-req-1");
    EXPECT_EQ(reply.kind, kind);
  }
}

TEST_F(JoinReplyTest, TimingFieldsFollowTheirPresenceRules) {
  struct Case {
    wire::JoinTiming timing;
    std::optional<std::uint64_t> decode, user, encode, skew, queue;
    const char* why;
  };
  // The third row gives each field a different number, so two mixed-up fields would show. Its
  // queue of 4 and skew of 5 are expected as 5, 4, because Case lists skew before queue.
  const Case cases[] = {
      {timing(0, 7, 0, 0, std::nullopt), std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt,
       "0 means not measured; 7 is sent"},
      {timing(0, 0, 0, 0, 0), std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt,
       "a lane skew of 0 is still a measurement"},
      {timing(1, 2, 3, 4, 5), 1, 2, 3, 5, 4,
       "everything measured"},
      {timing(0, 0, 0, 99, std::nullopt), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 99,
       "a reset refused by its check still reports the lock wait"},
  };
  for (const Case& c : cases) {
    env_pb::JoinResponse reply = assemble(c.timing, env_pb::StepResponse{});
    EXPECT_EQ(reply.endpoint_total_ns, 1234u) << c.why;
    EXPECT_EQ(reply.decode_ns, c.decode) << c.why;
    EXPECT_EQ(reply.user_ns, c.user) << c.why;
    EXPECT_EQ(reply.encode_ns, c.encode) << c.why;
    EXPECT_EQ(reply.lane_skew_ns, c.skew) << c.why;
    EXPECT_EQ(reply.queue_ns, c.queue) << c.why;
  }
}

TEST_F(JoinReplyTest, DurationNeverGoesNegativeOrWraps) {
  using Steady = std::chrono::steady_clock;
  // The start lies 4000 ticks after the clock's reading. A plain subtraction gives -4000, which
  // would turn into a huge number once made unsigned.
  clock_.set_monotonic(Steady::time_point(Steady::duration(1'000)));
  const auto later = Steady::time_point(Steady::duration(5'000));
  EXPECT_EQ(assemble_join_reply(later, {}, "", std::monostate{}, clock_).endpoint_total_ns, 0u)
      << "a clock reading before the start counts as 0";

  // The longest span there is: with a signed 64-bit nanosecond count, max minus min is 2^64 - 1,
  // which overflows the signed type yet is exactly the largest unsigned value.
  clock_.set_monotonic(Steady::time_point::max());
  EXPECT_EQ(assemble_join_reply(Steady::time_point::min(), {}, "", std::monostate{}, clock_).endpoint_total_ns,
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(JoinReplyTest, EmptyRequestIdIsEchoedAsEmptyInAnErrorReply) {
  env_pb::JoinResponse reply =
      assemble({}, env_error_to_wire(record(wire::ErrorCode::Unsupported, "m", true)), "");
  EXPECT_EQ(reply.request_id, "");
  ASSERT_TRUE(std::holds_alternative<env_pb::EnvError>(reply.kind));
}

TEST_F(JoinReplyTest, PreparedEventNamesTheKindAndPayload) {
  env_pb::EnvError error;
  // The expected payload of 5 is the 3 bytes of this message plus the 2 bytes of the debug text;
  // the code and the flag add nothing.
  error.message = "abc";
  error.debug_info = "de";
  assemble({}, error);
  auto events = capture_.with_message("env join response prepared");
  // Must stop the test on a wrong count, since the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Debug);
  EXPECT_EQ(events[0].target, kServerLogTarget);
  EXPECT_EQ(events[0].field("response_kind"), "error");
  EXPECT_EQ(events[0].field("payload_bytes"), "5");
}

TEST(JoinReplyFiltered, NoPreparedEventWhenDebugIsOff) {
  const base::log::Filter saved = base::log::active_filter();
  base::log::set_filter(base::log::Filter::parse("info"));
  base::log::LogCapture capture(base::log::LogCapture::Levels::Filtered);
  base::ManualClock clock;
  assemble_join_reply(clock.monotonic_now(), {}, "r", env_pb::CloseEnvsResponse{}, clock);
  // A failed EXPECT carries on to the line that restores the filter; a failed ASSERT would return
  // first and leave "info" active for later tests.
  EXPECT_TRUE(capture.with_message("env join response prepared").empty());
  base::log::set_filter(saved);
}

TEST(EnvErrorToWire, CodesMapToTheirWireNumbersAndNeverToTheUnusedOnes) {
  using C = wire::ErrorCode;
  // The last two rows cover both ways of being outside the enumeration: 7 falls in the gap between
  // 5 and 10, and 99 lies beyond the highest code.
  const std::pair<C, std::int32_t> cases[] = {
      {C::Unspecified, 0}, {C::Timeout, 1}, {C::InvalidAction, 2}, {C::NotReady, 3},  {C::Busy, 4},
      {C::Unsupported, 5}, {C::Internal, 10}, {C::Crashed, 11},    {C::Cancelled, 12}, {C::Closed, 13},
      // A record holding a number outside the enumeration goes out as Unspecified.
      {static_cast<C>(7), 0}, {static_cast<C>(99), 0},
  };
  for (const auto& [code, number] : cases) {
    EXPECT_EQ(env_error_to_wire(record(code, "m")).code, number)
        << static_cast<int>(code);
  }
}

TEST(EnvErrorToWire, CopiesTheRecordAndLeavesInterruptedEpisodesEmpty) {
  // Flag and debug text both differ from the defaults of record(), so a conversion that dropped
  // either would show.
  env_pb::EnvError with_debug = env_error_to_wire(record(wire::ErrorCode::Busy, "busy", true, "why"));
  EXPECT_EQ(with_debug.code, 4);
  EXPECT_EQ(with_debug.message, "busy");
  EXPECT_TRUE(with_debug.is_recoverable);
  EXPECT_EQ(with_debug.debug_info, "why");
  EXPECT_TRUE(with_debug.interrupted_episodes.empty());

  EXPECT_EQ(env_error_to_wire(record(wire::ErrorCode::Internal, "x")).debug_info, "")
      << "no debug text goes out as the empty text";
}

}  // namespace join_reply_test
}  // namespace tavrel::env
