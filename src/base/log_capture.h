// A capturing log sink for tests.
//
// While a `LogCapture` lives it records, from every thread, each event and
// each span built in the process: level, target, message (events), name,
// the path of enclosing span names, and fields as name → display text in
// emission order. By default it switches every level on for its lifetime, so
// tests see DEBUG and TRACE events whatever `TAVREL_LOG` says (stderr output
// still follows the filter); `Levels::Filtered` records only what the active
// filter passes, for tests of the filtering itself.
//
// Thread-safe: recording and the query functions may run concurrently.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_level.h"
#include "base/log_sink.h"

namespace tavrel::base::log {

using CapturedFields = std::vector<std::pair<std::string, std::string>>;

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  // Enclosing spans, outermost first.
  std::vector<std::string> spans;
  CapturedFields fields;
  // The fields of each enclosing span, in the order of `spans`.
  std::vector<CapturedFields> span_fields;

  // Display text of the first field so named, or nullopt.
  std::optional<std::string> field(std::string_view name) const;
  bool in_span(std::string_view name) const;
  // Display text of the field so named of the innermost enclosing span
  // called `span` that has one, or nullopt.
  std::optional<std::string> span_field(std::string_view span, std::string_view name) const;
};

struct CapturedSpan {
  Level level;
  std::string target;
  std::string name;
  // Enclosing spans at creation, outermost first.
  std::vector<std::string> parents;
  CapturedFields fields;

  std::optional<std::string> field(std::string_view name) const;
};

class LogCapture final : private detail::Sink {
 public:
  enum class Levels { All, Filtered };

  explicit LogCapture(Levels levels = Levels::All);
  ~LogCapture() override;

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Snapshots of everything recorded so far, in emission order.
  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpan> spans() const;

  // Events matching the predicate, in emission order.
  std::vector<CapturedEvent> find_if(const std::function<bool(const CapturedEvent&)>& predicate) const;
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  std::vector<CapturedEvent> with_target(std::string_view target) const;
  std::vector<CapturedEvent> at_level(Level level) const;
  // The first event with exactly this message, or nullopt.
  std::optional<CapturedEvent> first_with_message(std::string_view message) const;
  // Spans with exactly this name, in creation order.
  std::vector<CapturedSpan> spans_named(std::string_view name) const;

  // Forgets everything recorded so far.
  void clear();

 private:
  void on_event(const detail::EventRecord& event) noexcept override;
  void on_span(const detail::SpanData& span) noexcept override;

  const Levels levels_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;  // guarded by mutex_
  std::vector<CapturedSpan> spans_;    // guarded by mutex_
};

}  // namespace tavrel::base::log
