/*
 * Tests the logging macros, spans, filter and field rendering by what two observers see: an
 * in-process LogCapture and gtest's capture of stderr. The filter is shared by the whole process,
 * so the LogTest fixture sets it to info before a test and restores it afterwards. A test then
 * makes a capture, opens and enters spans, logs, and reads back what was recorded. A capture made
 * without an argument also records levels the filter drops, while one made with Levels::Filtered
 * follows the filter. The LogField tests need no fixture, since they build Field values and
 * inspect them directly.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"

namespace tavrel::base::log {
namespace log_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

// Both targets lie under tavrel_grpc::env, so a filter override for that prefix covers them, while
// one for tavrel_grpc::env::server does not.
constexpr std::string_view kClient = "tavrel_grpc::env::client";
constexpr std::string_view kEpisode = "tavrel_grpc::env::episode";

// Every test starts from a known filter and gives the process its own back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before set_filter; in the other order TearDown would restore the test's own info
    // filter.
    saved_ = active_filter();
    set_filter(Filter::parse("info"));
  }
  void TearDown() override { set_filter(saved_); }

 private:
  Filter saved_;
};

// Stands for a field whose rendering is expensive; counts its evaluations.
struct Costly {
  // A pointer, so that the const call operator can count and copies share one counter, which must
  // outlive them.
  int* evaluations;
  std::string operator()() const {
    ++*evaluations;
    // 1 << 20 is 1048576 characters, the number AllLevelCaptureSwitchesLevelsOnForItsLifetimeOnly
    // expects in obs_bytes.
    return std::string(1 << 20, 'x');
  }
};

TEST_F(LogTest, EventInsideSpanIsCapturedWithFieldsInOrder) {
  LogCapture capture;
  {
    const Span span = TAVREL_SPAN(Level::Info, kClient, "tavrel.grpc.client.step",
                                  TAVREL_FIELD("address", "127.0.0.1:50051"));
    // Entering is what puts the span on this thread's path. The block ends the guard before the
    // second event is logged, so that event has an empty path.
    SpanGuard entered(span);
    // One field for each kind of value. A whole double keeps its decimal part, so 3.0 shows as
    // "3.0" where the integer 100 shows as "100".
    TAVREL_WARN(kEpisode, "interrupted-episode buffer overflowed", TAVREL_FIELD("dropped", std::uint64_t{1}),
                TAVREL_FIELD("cap", 100), TAVREL_FIELD("ratio", 0.5), TAVREL_FIELD("whole", 3.0),
                TAVREL_FIELD("ok", true), TAVREL_FIELD("request_id", std::string("grpc-req-1")),
                TAVREL_FIELD("queue", 250ms));
  }
  TAVREL_INFO(kClient, "after the span");

  const std::vector<CapturedEvent> events = capture.events();
  // Fatal on a mismatch, because the lines below index events[0] and events[1].
  ASSERT_EQ(events.size(), 2u);
  const CapturedEvent& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, kEpisode);
  EXPECT_EQ(e.message, "interrupted-episode buffer overflowed");
  EXPECT_THAT(e.spans, ElementsAre("tavrel.grpc.client.step"));
  EXPECT_THAT(e.fields, ElementsAre(Pair("dropped", "1"), Pair("cap", "100"), Pair("ratio", "0.5"),
                                    Pair("whole", "3.0"), Pair("ok", "true"), Pair("request_id", "grpc-req-1"),
                                    Pair("queue", "250ms")));
  EXPECT_EQ(e.field("cap"), "100");
  // A field that is absent gives nullopt, which keeps it distinct from a field with empty text.
  EXPECT_EQ(e.field("missing"), std::nullopt);
  EXPECT_THAT(events[1].spans, IsEmpty()) << "the span ended with its guard";

  const std::vector<CapturedSpan> spans = capture.spans_named("tavrel.grpc.client.step");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].level, Level::Info);
  EXPECT_EQ(spans[0].target, kClient);
  EXPECT_EQ(spans[0].field("address"), "127.0.0.1:50051");
}

TEST_F(LogTest, NestedSpansGiveThePathOutermostFirst) {
  LogCapture capture;
  const Span outer = TAVREL_SPAN(Level::Info, "tavrel_runtime::driver", "tavrel.route",
                                 TAVREL_FIELD("session_id", "s-1"));
  SpanGuard enter_outer(outer);
  {
    // ScopedSpan owns the span and enters it in one step, so the end of the block both leaves and
    // releases it.
    ScopedSpan inner(TAVREL_SPAN(Level::Info, kClient, "tavrel.grpc.client.join_roundtrip"));
    EXPECT_EQ(Span::current().name(), "tavrel.grpc.client.join_roundtrip");
    TAVREL_INFO(kClient, "inner");
  }
  TAVREL_INFO(kClient, "outer");

  EXPECT_THAT(capture.first_with_message("inner")->spans,
              ElementsAre("tavrel.route", "tavrel.grpc.client.join_roundtrip"));
  EXPECT_THAT(capture.first_with_message("outer")->spans, ElementsAre("tavrel.route"));
  // The parents list holds the ancestors without the span itself, unlike an event's spans, which
  // end with the innermost one.
  EXPECT_THAT(capture.spans_named("tavrel.grpc.client.join_roundtrip")[0].parents, ElementsAre("tavrel.route"));
}

TEST_F(LogTest, DisabledEventEvaluatesNeitherFieldsNorMessage) {
  int evaluations = 0;
  const Costly costly{&evaluations};
  // The message expression counts as well, so rendering the text of a dropped event would also
  // fail the final check for zero.
  auto message = [&] {
    ++evaluations;
    return std::string("rendered message");
  };
  TAVREL_DEBUG(kClient, message(), TAVREL_FIELD("payload", costly()));
  TAVREL_TRACE(kClient, "step", TAVREL_FIELD("payload", costly()));
  {
    // A capture that follows the filter does not switch levels on.
    LogCapture filtered(LogCapture::Levels::Filtered);
    TAVREL_DEBUG(kClient, "big", TAVREL_FIELD("payload", costly()));
    EXPECT_THAT(filtered.events(), IsEmpty());
  }
  // The override names a sibling target, so kClient stays at info and its debug event must still
  // cost nothing.
  set_filter(Filter::parse("info,tavrel_grpc::env::server=debug"));
  TAVREL_DEBUG(kClient, "big", TAVREL_FIELD("payload", costly()));
  EXPECT_EQ(evaluations, 0);
  EXPECT_FALSE(is_enabled(Level::Debug, kClient));

  // The override's own target does evaluate, exactly once.
  testing::internal::CaptureStderr();
  // Raises the count from 0 to 1. Only the size is logged, so the megabyte of text never reaches
  // the output.
  TAVREL_DEBUG("tavrel_grpc::env::server", "big", TAVREL_FIELD("payload_size", costly().size()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(evaluations, 1);
}

TEST_F(LogTest, DisabledSpanIsNotBuiltAndEnteringItIsHarmless) {
  int evaluations = 0;
  const Costly costly{&evaluations};
  // Has to be a filtered capture: the default kind would switch Debug on, and the span would be
  // built.
  LogCapture filtered(LogCapture::Levels::Filtered);
  const Span span = TAVREL_SPAN(Level::Debug, kClient, "tavrel.grpc.client.step", TAVREL_FIELD("x", costly()));
  EXPECT_FALSE(span.is_enabled());
  EXPECT_EQ(evaluations, 0);
  {
    // The guard accepts a disabled span, but the info event inside must show no trace of it in its
    // path.
    SpanGuard entered(span);
    TAVREL_INFO(kClient, "inside a disabled span");
    EXPECT_FALSE(Span::current().is_enabled());
  }
  EXPECT_THAT(filtered.events().at(0).spans, IsEmpty());
  EXPECT_THAT(filtered.spans(), IsEmpty());
}

TEST_F(LogTest, AllLevelCaptureSwitchesLevelsOnForItsLifetimeOnly) {
  int evaluations = 0;
  const Costly costly{&evaluations};
  // Held in an optional so that reset() can end the capture halfway and the test can go on to
  // check the levels without it.
  std::optional<LogCapture> capture(std::in_place);
  EXPECT_TRUE(is_enabled(Level::Trace, kClient));
  // is_enabled answers for the capture and stderr together, whereas stderr_enabled answers for the
  // filter alone; here they must differ.
  EXPECT_FALSE(stderr_enabled(Level::Trace, kClient));

  testing::internal::CaptureStderr();
  TAVREL_TRACE(kClient, "env step completed", TAVREL_FIELD("obs_bytes", costly().size()));
  {
    const Span span = TAVREL_SPAN(Level::Debug, kClient, "tavrel.debug.only");
    SpanGuard entered(span);
    TAVREL_DEBUG(kClient, "in a debug span");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "stderr still follows the filter";

  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(capture->first_with_message("env step completed")->field("obs_bytes"), "1048576");
  EXPECT_THAT(capture->first_with_message("in a debug span")->spans, ElementsAre("tavrel.debug.only"));
  // The Debug event was captured too, so a count of one shows that at_level matches the exact
  // level, not that level and above.
  EXPECT_EQ(capture->at_level(Level::Trace).size(), 1u);

  capture.reset();
  EXPECT_FALSE(is_enabled(Level::Trace, kClient));
  EXPECT_TRUE(is_enabled(Level::Info, kClient));
}

TEST_F(LogTest, FilteredCaptureRecordsWhatStderrGets) {
  // The driver target falls back to warn, so its info event is dropped. kClient matches the
  // tavrel_grpc::env prefix and gets debug, which still leaves trace out.
  set_filter(Filter::parse("warn,tavrel_grpc::env=debug"));
  LogCapture capture(LogCapture::Levels::Filtered);
  testing::internal::CaptureStderr();
  TAVREL_INFO("tavrel_runtime::driver", "dropped: info under warn");
  TAVREL_WARN("tavrel_runtime::driver", "kept: warn");
  TAVREL_DEBUG(kClient, "kept: debug by override");
  TAVREL_TRACE(kClient, "dropped: trace under debug");
  testing::internal::GetCapturedStderr();

  std::vector<std::string> messages;
  for (const CapturedEvent& e : capture.events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("kept: warn", "kept: debug by override"));
  EXPECT_EQ(capture.with_target(kClient).size(), 1u);
  EXPECT_EQ(capture.with_message("kept: warn").at(0).level, Level::Warn);
}

TEST_F(LogTest, EnabledEventWritesOneStderrLine) {
  // The capture starts before the span is made and ends after it is gone, so a line written for
  // opening or closing the span would show up in the output.
  testing::internal::CaptureStderr();
  {
    const Span span = TAVREL_SPAN(Level::Info, "tavrel_grpc::env::server", "tavrel.grpc.server.handle_request",
                                  TAVREL_FIELD("request_id", "grpc-req-7"), TAVREL_FIELD("request_kind", "step"));
    SpanGuard entered(span);
    TAVREL_WARN("tavrel_grpc::env::server", "env.step exceeded 5ms deadline", TAVREL_FIELD("operation", "env.step"),
                TAVREL_FIELD("timeout_ms", std::uint64_t{5}));
    TAVREL_DEBUG("tavrel_grpc::env::server", "not shown");
  }
  const std::string out = testing::internal::GetCapturedStderr();
  // The line holds a UTC time with microseconds, the level, the span with its fields in braces,
  // the target, the message, then the event's fields.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN )"
      R"(tavrel\.grpc\.server\.handle_request\{request_id=grpc-req-7 request_kind=step\}: )"
      R"(tavrel_grpc::env::server: env\.step exceeded 5ms deadline operation=env\.step timeout_ms=5\n)");
  // regex_match has to consume the whole output, so a second line, such as the debug event's,
  // would fail it.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST_F(LogTest, SpanHandedToAnotherThreadIsEnteredThere) {
  LogCapture capture;
  const Span span = TAVREL_SPAN(Level::Info, kClient, "tavrel.grpc.client.render", TAVREL_FIELD("address", "a:1"));
  // The lambda captures its own copy of the handle; entering that copy on the worker leaves the
  // caller's path untouched.
  std::thread worker([span] {
    EXPECT_FALSE(Span::current().is_enabled()) << "spans are not inherited by new threads";
    SpanGuard entered(span);
    // Takes the span entered just above as its parent, although that one was made on the other
    // thread.
    const Span child = TAVREL_SPAN(Level::Info, kClient, "tavrel.grpc.client.join_roundtrip");
    SpanGuard entered_child(child);
    TAVREL_INFO(kClient, "on the worker");
  });
  worker.join();
  TAVREL_INFO(kClient, "on the caller");

  EXPECT_THAT(capture.first_with_message("on the worker")->spans,
              ElementsAre("tavrel.grpc.client.render", "tavrel.grpc.client.join_roundtrip"));
  EXPECT_THAT(capture.first_with_message("on the caller")->spans, IsEmpty());
}

TEST_F(LogTest, GuardsDestroyedOutOfOrderLeaveTheStackConsistent) {
  LogCapture capture;
  const Span a = TAVREL_SPAN(Level::Info, kClient, "a");
  const Span b = TAVREL_SPAN(Level::Info, kClient, "b");  // not a child of a: a is not entered yet
  // Optionals let the guards end in the order they were entered; plain locals would be destroyed
  // in reverse and never reach this case.
  std::optional<SpanGuard> enter_a(std::in_place, a);
  std::optional<SpanGuard> enter_b(std::in_place, b);
  // Removes a from beneath b. Simply popping the innermost entry would take b off instead and
  // leave a as the current span.
  enter_a.reset();
  EXPECT_EQ(Span::current().name(), "b");
  enter_b.reset();
  EXPECT_FALSE(Span::current().is_enabled());
  TAVREL_INFO(kClient, "outside");
  EXPECT_THAT(capture.first_with_message("outside")->spans, IsEmpty());
}

// Span records are reused once released, also by another thread than the
// one that made them: a reused record must show only its new name, fields
// and parent, never those of an earlier span.
TEST_F(LogTest, ReusedSpanRecordsCarryNothingOfTheirPast) {
  LogCapture capture;
  for (int round = 0; round < 3; ++round) {
    std::optional<Span> parent(TAVREL_SPAN(Level::Info, kClient, "tavrel.route", TAVREL_FIELD("round", round)));
    std::optional<SpanGuard> enter_parent(std::in_place, *parent);
    // Made while the parent is entered, which is how it gets tavrel.route as its parent.
    std::optional<Span> child(TAVREL_SPAN(Level::Info, kClient, "tavrel.grpc.client.step",
                                          TAVREL_FIELD("address", "127.0.0.1:50051"), TAVREL_FIELD("lanes", 16)));
    // Left before either span is released, so tavrel.fresh below starts with no span around it.
    enter_parent.reset();
    // Rounds 0 and 2 release on this thread, round 1 on another, so the last round follows both
    // kinds of release.
    if (round % 2 == 0) {
      // Released here: the next span of this thread reuses the child's record.
      parent.reset();
      child.reset();
    } else {
      // Released on another thread: the records go to that thread's pool
      // and are freed with it.
      std::thread releaser([p = std::move(*parent), c = std::move(*child)]() mutable {
        // Moving the handles into locals makes them die when the lambda body ends, on the
        // releasing thread.
        Span gone_parent = std::move(p);
        Span gone_child = std::move(c);
      });
      // The optionals still hold moved-from handles; the records themselves now belong to the
      // releasing thread.
      parent.reset();
      child.reset();
      // Joined before tavrel.fresh is made, so the release on the other thread is complete by
      // then.
      releaser.join();
    }

    // Has no fields of its own, so an address, lanes or round left in a reused record would be
    // visible.
    ScopedSpan fresh(TAVREL_SPAN(Level::Info, kClient, "tavrel.fresh"));
    TAVREL_INFO(kClient, "inside fresh");
    std::thread worker([] {
      ScopedSpan other(TAVREL_SPAN(Level::Info, kClient, "tavrel.other", TAVREL_FIELD("kind", "step")));
      TAVREL_INFO(kClient, "inside other");
    });
    worker.join();
  }
  const auto fresh = capture.with_message("inside fresh");
  const auto other = capture.with_message("inside other");
  ASSERT_EQ(fresh.size(), 3u);
  ASSERT_EQ(other.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(fresh[i].spans, ElementsAre("tavrel.fresh"));
    // One span with no fields, as opposed to no spans: the outer list has an entry for each span
    // on the path.
    EXPECT_THAT(fresh[i].span_fields, ElementsAre(IsEmpty()));
    EXPECT_THAT(other[i].spans, ElementsAre("tavrel.other"));
    EXPECT_THAT(other[i].span_fields, ElementsAre(ElementsAre(Pair("kind", "step"))));
  }
  const auto steps = capture.spans_named("tavrel.grpc.client.step");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_THAT(steps[2].parents, ElementsAre("tavrel.route"));
  EXPECT_THAT(steps[2].fields, ElementsAre(Pair("address", "127.0.0.1:50051"), Pair("lanes", "16")));
}

// A span made from fields held elsewhere is copied into the fields a reused
// record kept from its last span: each span shows exactly its own, whether
// it has more fields than the record's last span, fewer, or a longer text.
TEST_F(LogTest, SpansFromHeldFieldsOverwriteWhatTheirRecordHeld) {
  LogCapture capture;
  const std::string long_text(100, 'x');
  // The field counts run 3, 1, 0, 2, so a record has to shrink, empty and grow again, and the last
  // round also puts a different key first.
  const std::vector<std::vector<Field>> rounds = {
      {Field("address", "tcp://127.0.0.1:50051"), Field("request_id", "grpc-req-1"), Field("request_kind", "step")},
      {Field("address", "tcp://[::1]:1")},
      {},
      {Field("request_kind", long_text), Field("lanes", 16)},
  };
  for (const auto& fields : rounds) {
    // The span dies at the end of each pass, which frees its record for the next one. It is never
    // entered, yet it is still captured.
    const Span span = Span::create_from(Level::Info, kClient, "tavrel.held", fields);
  }
  const auto spans = capture.spans_named("tavrel.held");
  ASSERT_EQ(spans.size(), rounds.size());
  EXPECT_THAT(spans[0].fields, ElementsAre(Pair("address", "tcp://127.0.0.1:50051"), Pair("request_id", "grpc-req-1"),
                                           Pair("request_kind", "step")));
  EXPECT_THAT(spans[1].fields, ElementsAre(Pair("address", "tcp://[::1]:1")));
  EXPECT_THAT(spans[2].fields, IsEmpty());
  EXPECT_THAT(spans[3].fields, ElementsAre(Pair("request_kind", long_text), Pair("lanes", "16")));
}

TEST_F(LogTest, ConcurrentEventsAreAllCaptured) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Debug is below the fixture's info filter, so the capture is what enables these spans and
      // events, and stderr stays quiet.
      const Span span = TAVREL_SPAN(Level::Debug, kClient, "tavrel.worker", TAVREL_FIELD("thread", t));
      SpanGuard entered(span);
      for (int i = 0; i < kEvents; ++i) TAVREL_DEBUG(kClient, "tick", TAVREL_FIELD("i", i));
    });
  }
  // All workers must finish before the events are read, or the count of 4 * 200 = 800 could fall
  // short.
  for (std::thread& t : threads) t.join();
  const std::vector<CapturedEvent> ticks = capture.with_message("tick");
  ASSERT_EQ(ticks.size(), std::size_t{kThreads * kEvents});
  // A single entry shows that each thread has its own path; a shared one would mix in the spans of
  // the other workers.
  for (const CapturedEvent& e : ticks) ASSERT_THAT(e.spans, ElementsAre("tavrel.worker"));
  capture.clear();
  EXPECT_THAT(capture.events(), IsEmpty());
  EXPECT_THAT(capture.spans(), IsEmpty());
}

// A type that the logger knows nothing about, used to show that a Field accepts whatever has an
// fmt formatter.
struct Endpoint {
  std::string host;
  int port;
};

}  // namespace log_test
}  // namespace tavrel::base::log

// Stands outside the test namespace because a template can only be specialised in a scope
// enclosing it, and ahead of the first Field built from an Endpoint, which needs it.
template <>
struct fmt::formatter<tavrel::base::log::log_test::Endpoint> : fmt::formatter<std::string_view> {
  // The base class supplies parse(); the output is host:port whatever format spec was parsed.
  auto format(const tavrel::base::log::log_test::Endpoint& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", e.host, e.port);
  }
};

namespace tavrel::base::log {
namespace log_test {

TEST(LogField, ValuesRenderInTheirDisplayForm) {
  const char* null_text = nullptr;
  const std::string_view view = "view";
  // Each row pairs a field with its expected text. Notable rows: an int8_t prints as a number, not
  // a character; a null C string gives empty text; 1500ms moves up to "1.5s".
  const std::vector<std::pair<Field, std::string>> cases = {
      {Field("i", std::int8_t{-5}), "-5"},
      {Field("i", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Field("u", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Field("b", false), "false"},
      {Field("d", 1.0), "1.0"},
      {Field("d", -0.05), "-0.05"},
      {Field("f", 0.5f), "0.5"},
      {Field("s", view), "view"},
      {Field("s", null_text), ""},
      {Field("c", 'x'), "x"},
      {Field("t", 1500ms), "1.5s"},
      {Field("t", std::chrono::nanoseconds(7)), "7ns"},
      {Field("e", Endpoint{"127.0.0.1", 50051}), "127.0.0.1:50051"},
  };
  for (const auto& [field, shown] : cases) EXPECT_EQ(render_field_value(field.value()), shown) << shown;
  // Integers keep their signedness, so a u64 past INT64_MAX is not negative.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(Field("u", 3u).value()));
  // A plain 3 is an int and is stored as int64_t, while 3u above is stored as uint64_t.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(Field("i", 3).value()));
}

TEST(LogField, DurationsBeyondTheNanosecondRangeSaturate) {
  // An hour is 3600000000000 ns, so a plain conversion of the largest hour count would overflow;
  // the value has to clamp to the nearest limit instead.
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(Field("t", std::chrono::hours::max()).value()),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(Field("t", std::chrono::hours::min()).value()),
            std::chrono::nanoseconds::min());
}

}  // namespace log_test
}  // namespace tavrel::base::log
