// Registry of in-process log sinks.
#include "base/log_sink.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrel::base::log::detail {

// Both counts change only under the registry mutex, but has_sinks() reads g_sinks without it,
// hence atomics.
std::atomic<int> g_all_level_sinks{0};
std::atomic<int> g_sinks{0};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Sink*> sinks;  // guarded by mutex
};

// Never destroyed: threads may still log while static objects are torn down.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void attach_sink(Sink* sink, bool all_levels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  g_sinks.fetch_add(1, std::memory_order_release);
  // A sink wanting every level is counted in both totals, so detach_sink must get the same
  // all_levels value as here.
  if (all_levels) g_all_level_sinks.fetch_add(1, std::memory_order_release);
}

void detach_sink(Sink* sink, bool all_levels) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find(r.sinks.begin(), r.sinks.end(), sink);
  // Detaching an unknown sink returns before the counts are touched, so they stay in step with the
  // list.
  if (it == r.sinks.end()) return;
  r.sinks.erase(it);
  g_sinks.fetch_sub(1, std::memory_order_release);
  if (all_levels) g_all_level_sinks.fetch_sub(1, std::memory_order_release);
}

void dispatch_event(const EventRecord& event) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The mutex is held and not recursive, so a sink must not attach, detach or dispatch from its
  // callback.
  for (Sink* sink : r.sinks) sink->on_event(event);
}

void dispatch_span(const SpanData& span) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (Sink* sink : r.sinks) sink->on_span(span);
}

}  // namespace tavrel::base::log::detail
