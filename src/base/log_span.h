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
//
// Cost: an enabled span is made on every request of a service, and most are
// never written anywhere (only the events inside them and the captures of
// tests show spans). So a span keeps its fields typed and renders them only
// when an event inside it is written, and its record is reused: a released
// record goes back to a small per-thread pool with its text and field
// storage, so making a span in steady state allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_field.h"
#include "base/log_level.h"

namespace tavrel::base::log {

namespace detail {

struct SpanData;

// An owning reference to a span record (an intrusive count: the record is
// pooled, see above). Copies share the record; the last one releases it.
class SpanRef {
 public:
  SpanRef() = default;
  SpanRef(const SpanRef& other) noexcept;  // defined below SpanData
  SpanRef(SpanRef&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  SpanRef& operator=(SpanRef other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~SpanRef() { reset(); }

  // A fresh record, from this thread's pool when it has one.
  static SpanRef make();

  void reset() noexcept;
  SpanData* get() const noexcept { return data_; }
  SpanData* operator->() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  SpanData* data_ = nullptr;
};

// Immutable once built (until its last reference goes), so any thread may
// read it through a handle.
struct SpanData {
  Level level = Level::Info;
  std::string target;
  std::string name;
  // Typed as given; rendered only where an event inside is written.
  std::vector<Field> fields;
  // False when the span exists only because a capture asked for every level:
  // the stderr line then leaves it out of the path.
  bool to_stderr = true;
  SpanRef parent;

  mutable std::atomic<int> references{0};
};

// Gives a record whose last reference went back to the pool (or frees it).
void release_span_data(SpanData* data) noexcept;

inline SpanRef::SpanRef(const SpanRef& other) noexcept : data_(other.data_) {
  if (data_ != nullptr) data_->references.fetch_add(1, std::memory_order_relaxed);
}

inline void SpanRef::reset() noexcept {
  SpanData* data = std::exchange(data_, nullptr);
  if (data != nullptr && data->references.fetch_sub(1, std::memory_order_acq_rel) == 1) release_span_data(data);
}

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
    std::array<Field, sizeof...(F)> list{Field(std::forward<F>(fields))...};
    return create_moving(level, target, name, std::span<Field>(list.data(), list.size()));
  }
  static Span create_from(Level level, std::string_view target, std::string_view name,
                          std::span<const Field> fields);
  // As create_from, moving the fields in instead of copying them.
  static Span create_moving(Level level, std::string_view target, std::string_view name, std::span<Field> fields);

  // The innermost span entered on this thread, or the empty span. Take it to
  // hand a span to work that continues elsewhere.
  static Span current();

  bool is_enabled() const { return static_cast<bool>(data_); }
  explicit operator bool() const { return is_enabled(); }

  // Empty text for the empty span.
  std::string_view name() const;

  // Null for the empty span.
  const detail::SpanData* data() const { return data_.get(); }

  // A handle on a built record (for the logging files).
  explicit Span(detail::SpanRef data) : data_(std::move(data)) {}

 private:
  friend class SpanGuard;

  detail::SpanRef data_;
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

// Sets aside every span this thread has entered for the guard's lifetime:
// what runs meanwhile sees no current span, as on a thread that entered
// none, and the thread finds its spans again afterwards. For a thread that
// runs other tasks' work while it waits inside a span of its own (a caller
// running its own call): that work must not be parented by the caller.
class SpansSetAside {
 public:
  SpansSetAside();
  ~SpansSetAside();

  SpansSetAside(const SpansSetAside&) = delete;
  SpansSetAside& operator=(const SpansSetAside&) = delete;

 private:
  std::vector<detail::SpanRef> kept_;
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
