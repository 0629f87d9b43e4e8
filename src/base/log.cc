// The active filter, event emission and the stderr writer.
#include "base/log.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_line.h"

namespace tavrel::base::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0xFF};
}  // namespace detail

namespace {

constexpr std::uint8_t kUnread = 0xFF;

// Leaked on purpose, like the other logging singletons: threads may log while
// static objects are being destroyed at exit.
std::atomic<std::shared_ptr<const Filter>>& filter_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Filter>>();
  return *slot;
}

void store_filter(Filter filter) {
  const auto max = static_cast<std::uint8_t>(filter.max_level());
  filter_slot().store(std::make_shared<const Filter>(std::move(filter)));
  detail::g_max_level.store(max, std::memory_order_release);
}

Filter filter_from_env() {
  const char* text = std::getenv(std::string(kFilterVariable).c_str());
  return Filter::parse(text == nullptr ? std::string_view() : std::string_view(text));
}

// Reads the variable once; set_filter goes through here too, so a later first
// use cannot overwrite an explicitly set filter with the variable's.
void ensure_loaded() {
  static std::once_flag once;
  std::call_once(once, [] { store_filter(filter_from_env()); });
}

std::shared_ptr<const Filter> load_filter() {
  if (detail::g_max_level.load(std::memory_order_acquire) == kUnread) ensure_loaded();
  return filter_slot().load();
}

spdlog::logger& stderr_logger() {
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Not registered with spdlog's global registry, so an embedding program's
    // own spdlog configuration neither sees nor reconfigures it.
    auto* l = new spdlog::logger("tavrel", std::move(sink));
    l->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

}  // namespace

bool detail::is_enabled_slow(Level level, std::string_view target) noexcept {
  return stderr_enabled(level, target);
}

bool stderr_enabled(Level level, std::string_view target) noexcept {
  const std::shared_ptr<const Filter> filter = load_filter();
  return filter != nullptr && filter->enabled(level, target);
}

Filter active_filter() {
  const std::shared_ptr<const Filter> filter = load_filter();
  return filter != nullptr ? *filter : Filter();
}

void set_filter(Filter filter) {
  ensure_loaded();
  store_filter(std::move(filter));
}

void reload_filter_from_env() { set_filter(filter_from_env()); }

void detail::emit_event(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) noexcept {
  try {
    const bool to_stderr = stderr_enabled(level, target);
    const bool to_sinks = has_sinks();
    if (!to_stderr && !to_sinks) return;

    std::vector<RenderedField> rendered;
    rendered.reserve(fields.size());
    for (const Field& f : fields) rendered.push_back(render_field(f));
    // Holds the span chain alive for the duration of the emission.
    const Span span = Span::current();

    if (to_stderr) {
      const std::string line = format_event_line(level, target, message, span.data(), rendered);
      stderr_logger().log(spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
    }
    if (to_sinks) {
      dispatch_event(EventRecord{level, target, message, span.data(), rendered, to_stderr});
    }
  } catch (...) {
    // A failing stderr write or allocation loses the event, never the caller.
  }
}

}  // namespace tavrel::base::log
