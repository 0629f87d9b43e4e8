// SpanExecutor: an executor that enters a span around everything it runs.
//
// A span is entered per thread and a guard must not live across a
// suspension (log_span.h), so a coroutine that hops threads would have to
// enter its span again after every wait, and so would every coroutine it
// awaits. Spawning the work on a SpanExecutor does that once for the whole
// tree: every resumption of the spawned coroutine, and of every coroutine it
// awaits, runs through this executor's `execute`, which enters the span for
// the length of that step and leaves it before the thread returns to the
// pool. Events emitted anywhere in the tree then carry the span.
//
// Threads: a value type; copies share the span handle (immutable) and the
// inner executor, whose ordering guarantees (a strand's) it keeps.
#pragma once

#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "base/log_span.h"

namespace tavrel::base {

class SpanExecutor {
 public:
  SpanExecutor(asio::any_io_executor inner, log::Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      log::SpanGuard entered(span);
      std::move(f)();
    });
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }

  SpanExecutor require(asio::execution::blocking_t::never_t p) const {
    return {asio::require(inner_, p), span_};
  }
  SpanExecutor prefer(asio::execution::blocking_t::possibly_t p) const { return {asio::prefer(inner_, p), span_}; }
  SpanExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const {
    return {asio::prefer(inner_, p), span_};
  }
  SpanExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
    return {asio::prefer(inner_, p), span_};
  }
  SpanExecutor prefer(asio::execution::relationship_t::fork_t p) const { return {asio::prefer(inner_, p), span_}; }
  SpanExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
    return {asio::prefer(inner_, p), span_};
  }

  const asio::any_io_executor& inner() const { return inner_; }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  log::Span span_;
};

// An any_io_executor that runs on `inner` with `span` entered (see above).
inline asio::any_io_executor span_executor(asio::any_io_executor inner, log::Span span) {
  return asio::any_io_executor(SpanExecutor(std::move(inner), std::move(span)));
}

}  // namespace tavrel::base
