// Spans: named, levelled scopes that the events emitted inside them carry.
//
// A `Span` is a cheap shared handle, made by `TAVREL_SPAN` (log.h); a span
// whose level is disabled for its target is never built and its handle is
// empty. Its parent is the span current on the creating thread, so the path of
// an event is the chain from the innermost entered span up to its root.
//
// Entering is per thread: `SpanGuard` makes a span current on the thread that
// builds the guard until the guard is destroyed. Code that hops threads (a
// coroutine resumed on another executor thread) keeps the `Span` handle and
// enters it again after each resumption; a guard must not be held across a
// suspension point, since it must die on the thread that made it.
// `ScopedSpan` builds and enters in one declaration for the common case.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_field.h"
#include "base/log_level.h"

namespace tavrel::base::log {

namespace detail {

// Immutable once built, so any thread may read it through a handle.
struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::vector<RenderedField> fields;
  // False when the span exists only because a capture asked for every level:
  // the stderr line then leaves it out of the path.
  bool to_stderr = true;
  std::shared_ptr<const SpanData> parent;
};

}  // namespace detail

class Span {
 public:
  // The empty span: entering it does nothing, events see no span from it.
  Span() = default;

  // Builds an enabled span under the current span of this thread, whatever
  // the filter says (`TAVREL_SPAN` checks the filter first and does not
  // evaluate the fields of a disabled span). Never throws except bad_alloc.
  template <class... F>
  static Span create(Level level, std::string_view target, std::string_view name, F&&... fields) {
    const std::array<Field, sizeof...(F)> list{Field(std::forward<F>(fields))...};
    return create_from(level, target, name, std::span<const Field>(list.data(), list.size()));
  }
  static Span create_from(Level level, std::string_view target, std::string_view name,
                          std::span<const Field> fields);

  // The innermost span entered on this thread, or the empty span. Take it to
  // hand a span to work that continues elsewhere.
  static Span current();

  bool is_enabled() const { return data_ != nullptr; }
  explicit operator bool() const { return is_enabled(); }

  // Empty text for the empty span.
  std::string_view name() const;

  // Null for the empty span.
  const detail::SpanData* data() const { return data_.get(); }

 private:
  friend class SpanGuard;
  explicit Span(std::shared_ptr<const detail::SpanData> data) : data_(std::move(data)) {}

  std::shared_ptr<const detail::SpanData> data_;
};

// Makes `span` the current span of this thread for the guard's lifetime.
// Guards nest; destroying them out of order is tolerated (each removes its own
// entry). Entering the empty span does nothing.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span);
  ~SpanGuard();

  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  const detail::SpanData* entered_ = nullptr;
};

// A span and its entry in one scope, for code that stays on one thread:
//   ScopedSpan scope(TAVREL_SPAN(Level::Info, target, "tavrel.server.step"));
class ScopedSpan {
 public:
  explicit ScopedSpan(Span span) : span_(std::move(span)), guard_(span_) {}

  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  const Span& span() const { return span_; }

 private:
  Span span_;  // declared first: entered by guard_, left before it dies
  SpanGuard guard_;
};

}  // namespace tavrel::base::log
