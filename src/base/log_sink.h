// The hand-off from the logging facade to in-process sinks (test captures).
//
// Internal to the logging files: the facade dispatches every built event and
// span to the attached sinks; `LogCapture` (log_capture.h) is the only sink.
// Sinks are called with the registry lock held, so detaching waits for any
// dispatch in flight and a sink is never called after it is detached.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "base/log_field.h"
#include "base/log_level.h"
#include "base/log_span.h"

namespace tavrel::base::log::detail {

struct EventRecord {
  Level level;
  std::string_view target;
  std::string_view message;
  // Innermost span of the emitting thread, or null.
  const SpanData* span = nullptr;
  std::span<const RenderedField> fields;
  // Whether the stderr filter passed the event.
  bool to_stderr = false;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread; must not log and must not throw.
  virtual void on_event(const EventRecord& event) noexcept = 0;
  virtual void on_span(const SpanData& span) noexcept = 0;
};

// Number of attached sinks that want every level; while above zero every
// event and span is built whatever the filter says.
extern std::atomic<int> g_all_level_sinks;
// Number of attached sinks of either kind.
extern std::atomic<int> g_sinks;

// `all_levels`: the sink wants events the stderr filter rejects too.
void attach_sink(Sink* sink, bool all_levels);
void detach_sink(Sink* sink, bool all_levels);

void dispatch_event(const EventRecord& event) noexcept;
void dispatch_span(const SpanData& span) noexcept;

inline bool has_sinks() { return g_sinks.load(std::memory_order_acquire) > 0; }

}  // namespace tavrel::base::log::detail
