// Structured logging facade: levelled events with a target, a message and
// named fields, emitted inside spans, filtered per target, written to stderr.
//
//   TAVREL_WARN("tavrel_grpc::env::episode", "interrupted-episode buffer overflowed",
//               TAVREL_FIELD("dropped", dropped), TAVREL_FIELD("cap", 100));
//
//   const log::Span span = TAVREL_SPAN(log::Level::Info, "tavrel_grpc::env::client",
//                                      "tavrel.grpc.client.step", TAVREL_FIELD("address", address));
//   log::SpanGuard entered(span);
//
// The message and field expressions of an event (or span) are evaluated only
// when its level is enabled for its target, so a disabled DEBUG event with an
// expensive field costs one atomic load. Filtering comes from `TAVREL_LOG`
// (syntax in log_filter.h), read on first use; an attached `LogCapture` can
// switch every level on for itself without changing what reaches stderr.
// Logging never throws, never calls into Python, and may be used from any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/log_field.h"
#include "base/log_filter.h"
#include "base/log_level.h"
#include "base/log_sink.h"
#include "base/log_span.h"

namespace tavrel::base::log {

// The environment variable that holds the filter directives.
inline constexpr std::string_view kFilterVariable = "TAVREL_LOG";

namespace detail {

// Most verbose level of the active filter; 0xFF until the variable is read.
extern std::atomic<std::uint8_t> g_max_level;

bool is_enabled_slow(Level level, std::string_view target) noexcept;

void emit_event(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields) noexcept;

template <class... F>
void emit(Level level, std::string_view target, std::string_view message, F&&... fields) noexcept {
  try {
    const std::array<Field, sizeof...(F)> list{Field(std::forward<F>(fields))...};
    emit_event(level, target, message, std::span<const Field>(list.data(), list.size()));
  } catch (...) {
    // Out of memory while building the fields: the event is lost, never the caller.
  }
}

}  // namespace detail

// True when an event or span at `level` from `target` would be recorded
// anywhere: on stderr by the active filter, or by a capture that takes every
// level.
inline bool is_enabled(Level level, std::string_view target) noexcept {
  if (detail::g_all_level_sinks.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::is_enabled_slow(level, target);
}

// True when the active filter sends such an event to stderr (captures aside).
bool stderr_enabled(Level level, std::string_view target) noexcept;

// A copy of the active filter (read from `TAVREL_LOG` on first use).
Filter active_filter();

// Replaces the active filter for the whole process.
void set_filter(Filter filter);

// Reads `TAVREL_LOG` again and makes it the active filter. For tests and for
// hosts that change the variable after start-up; the variable is read with
// getenv, so do not call it while another thread may be calling setenv.
void reload_filter_from_env();

}  // namespace tavrel::base::log

// Emits one event. `level` is a `tavrel::base::log::Level`, `target` a module
// path, `message` anything convertible to std::string_view, then zero or more
// TAVREL_FIELD(...). None of message and fields is evaluated when disabled.
#define TAVREL_EVENT(level, target, message, ...)                                                   \
  do {                                                                                              \
    const ::tavrel::base::log::Level tavrel_log_level_ = (level);                                   \
    const ::std::string_view tavrel_log_target_ = (target);                                         \
    if (::tavrel::base::log::is_enabled(tavrel_log_level_, tavrel_log_target_)) {                   \
      ::tavrel::base::log::detail::emit(tavrel_log_level_, tavrel_log_target_,                      \
                                        (message) __VA_OPT__(, ) __VA_ARGS__);                      \
    }                                                                                               \
  } while (false)

#define TAVREL_ERROR(target, message, ...) \
  TAVREL_EVENT(::tavrel::base::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVREL_WARN(target, message, ...) \
  TAVREL_EVENT(::tavrel::base::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVREL_INFO(target, message, ...) \
  TAVREL_EVENT(::tavrel::base::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVREL_DEBUG(target, message, ...) \
  TAVREL_EVENT(::tavrel::base::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TAVREL_TRACE(target, message, ...) \
  TAVREL_EVENT(::tavrel::base::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

// One named field of an event or span: TAVREL_FIELD("request_id", id).
#define TAVREL_FIELD(name, value) ::tavrel::base::log::Field((name), (value))

// An expression giving a `tavrel::base::log::Span`: the empty span when the
// level is disabled for the target (fields not evaluated), else a new span
// under the current span of this thread. Use inside a function body.
#define TAVREL_SPAN(level, target, name, ...)                                                       \
  ([&]() -> ::tavrel::base::log::Span {                                                             \
    const ::tavrel::base::log::Level tavrel_log_level_ = (level);                                   \
    const ::std::string_view tavrel_log_target_ = (target);                                         \
    if (!::tavrel::base::log::is_enabled(tavrel_log_level_, tavrel_log_target_)) return {};         \
    return ::tavrel::base::log::Span::create(tavrel_log_level_, tavrel_log_target_,                 \
                                             (name) __VA_OPT__(, ) __VA_ARGS__);                    \
  }())
