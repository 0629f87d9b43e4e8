/*
 * Compares whole rendered lines with format_event_line's output, so spacing, order and escapes are
 * all pinned exactly. Span records are built by hand and linked through their parent handles,
 * which leaves the filter, the sinks and the thread's entered spans out of the result. The cases
 * go from plain events to nested spans, then spans hidden from stderr, and last text that would
 * upset the line format.
 */
#include "base/log_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavrel::base::log {
namespace log_line_test {

// Fills a record directly instead of using Span::create, so the test chooses parent and to_stderr
// itself. The returned handle must outlive the format call, which gets only a raw pointer; a
// parent is kept alive by its child's handle.
detail::SpanRef make_span(std::string name, std::vector<Field> fields, detail::SpanRef parent = {},
                          bool to_stderr = true) {
  auto s = detail::SpanRef::make();
  s->level = Level::Info;
  s->target = "tavrel_grpc::env::client";
  s->name = std::move(name);
  s->fields = std::move(fields);
  s->to_stderr = to_stderr;
  s->parent = std::move(parent);
  return s;
}

TEST(EventLine, LevelTargetMessageAndFields) {
  const std::vector<RenderedField> fields = {{"dropped", "1", false}, {"cap", "100", false}};
  EXPECT_EQ(format_event_line(Level::Warn, "tavrel_grpc::env::episode", "buffer overflowed", nullptr, fields),
            " WARN tavrel_grpc::env::episode: buffer overflowed dropped=1 cap=100");
  // "ERROR" already fills the five columns, while " WARN" above gets one space of padding.
  EXPECT_EQ(format_event_line(Level::Error, "t", "m", nullptr, {}), "ERROR t: m");
  EXPECT_EQ(format_event_line(Level::Debug, "t", "", nullptr, fields), "DEBUG t: dropped=1 cap=100");
}

TEST(EventLine, SpanPathRunsOutermostFirstWithFields) {
  auto outer = make_span("tavrel.grpc.client.step", {Field("address", "127.0.0.1:50051")});
  auto inner = make_span("tavrel.grpc.client.join_roundtrip",
                         {Field("request_id", "grpc-req-3"), Field("request_kind", "step"), Field("attempt", 2)},
                         outer);
  EXPECT_EQ(format_event_line(Level::Info, "tavrel_grpc::env::client", "sent", inner.get(), {}),
            " INFO tavrel.grpc.client.step{address=127.0.0.1:50051}:"
            "tavrel.grpc.client.join_roundtrip{request_id=grpc-req-3 request_kind=step attempt=2}: "
            "tavrel_grpc::env::client: sent");
}

TEST(EventLine, SpansBuiltOnlyForACaptureAreLeftOut) {
  auto outer = make_span("tavrel.route", {});
  // The hidden span sits innermost with a visible parent, so the walk must step over it and still
  // print tavrel.route.
  auto hidden = make_span("tavrel.grpc.client.step", {}, outer, /*to_stderr=*/false);
  EXPECT_EQ(format_event_line(Level::Info, "t", "m", hidden.get(), {}), " INFO tavrel.route: t: m");
  // When no span in the chain is shown, the separating space after the path must go too.
  auto only_hidden = make_span("tavrel.grpc.client.step", {}, {}, false);
  EXPECT_EQ(format_event_line(Level::Info, "t", "m", only_hidden.get(), {}), " INFO t: m");
}

TEST(EventLine, TextThatWouldBreakTheLineIsQuotedOrEscaped) {
  // Pairs one field with the exact text expected after the message.
  struct Case {
    RenderedField field;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"peer", "tavrel-env", true}, "peer=tavrel-env"},
      {{"peer", "", true}, "peer=\"\""},
      {{"error", "[Internal] boom bang", true}, "error=\"[Internal] boom bang\""},
      {{"k", "a=b", true}, "k=\"a=b\""},
      {{"k", "line\nbreak", true}, "k=\"line\\nbreak\""},
      {{"k", "say \"hi\"", true}, "k=\"say \\\"hi\\\"\""},
      // Numbers are never quoted, even though their text is not checked.
      {{"n", "-5", false}, "n=-5"},
  };
  for (const Case& c : cases) {
    const std::vector<RenderedField> fields = {c.field};
    EXPECT_EQ(format_event_line(Level::Info, "t", "m", nullptr, fields), " INFO t: m " + c.shown) << c.field.text;
  }
  // A message is printed as it is, except that control characters are escaped.
  EXPECT_EQ(format_event_line(Level::Info, "t", "Handshake from evil\nERROR forged v1", nullptr, {}),
            " INFO t: Handshake from evil\\nERROR forged v1");
  EXPECT_EQ(format_event_line(Level::Info, "t", std::string_view("a\x01\tb\r", 5), nullptr, {}),
            " INFO t: a\\u{1}\\tb\\r");
}

}  // namespace log_line_test
}  // namespace tavrel::base::log
